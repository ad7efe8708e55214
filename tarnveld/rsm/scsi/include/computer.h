#pragma once
// The machine's SCSI devices: tape drives, medium changers and disks found by their
// device nodes, and shared devices handed out by identifier.

#include <memory>
#include <vector>

#include "core/common/noncopyable.h"
#include "tarnveld/rsm/scsi/include/device.h"

namespace Scsi {

class Computer : private Common::NonCopyable {
 public:
  virtual ~Computer() = default;
  // /dev/st0, /dev/st1, ... that answer INQUIRY, up to the first missing node.
  virtual void EnumerateTapeDrives(std::vector<DeviceIdentifier>& out) = 0;
  // The same, and in `busy` the nodes that exist but cannot be opened because another program
  // holds them (EBUSY): they are skipped like any node that does not answer.
  virtual void EnumerateTapeDrives(std::vector<DeviceIdentifier>& out, std::vector<DeviceIdentifier>& busy) = 0;
  // /dev/sg0, /dev/sg1, ... whose INQUIRY reports a medium changer.
  virtual void EnumerateChangers(std::vector<DeviceIdentifier>& out) = 0;
  // /dev/sda to /dev/sdz that exist, up to the first missing one.
  virtual void EnumerateDisks(std::vector<DeviceIdentifier>& out) = 0;
  virtual void EnumerateOtherDevices(std::vector<DeviceIdentifier>& out) = 0;
  virtual std::shared_ptr<Device> GetDevice(const DeviceIdentifier& id) = 0;
};

// Owns the device cache shared by the computer's implementations.
class ComputerBase : public Computer {
 public:
  ComputerBase();
  std::shared_ptr<Device> GetDevice(const DeviceIdentifier& id) override;

 private:
  std::unique_ptr<DeviceCache> cache_;
};

std::unique_ptr<Computer> CreateComputer();

}  // namespace Scsi
