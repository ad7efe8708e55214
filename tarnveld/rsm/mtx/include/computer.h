#pragma once
// The entry point of the changer model: lists the machine's tape drives and changers, hands
// out drive and changer objects configured for each device, and watches the changers.

#include <functional>
#include <memory>
#include <vector>

#include "core/common/noncopyable.h"
#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/include/changer.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/enumerator.h"
#include "tarnveld/rsm/scsi/include/commands/read_element_status.h"
#include "tarnveld/rsm/scsi/include/computer.h"

namespace Mtx {

// One changed element: the state last accepted for its address (the empty state when none
// was) and the state read now.
struct SlotChange {
  Scsi::ElementStatus previous;
  Scsi::ElementStatus current;
};

// Called on the monitor's thread with the changes of one changer in one cycle; true accepts
// them, false has them reported again in the next cycle.
using DeviceChangeCallback =
    std::function<bool(const Scsi::DeviceIdentifier& changer, const std::vector<SlotChange>& changes)>;

class Computer : private Common::NonCopyable {
 public:
  // Stops the monitor, waiting for the rest of its cycle and its pause.
  virtual ~Computer() = default;
  // The lists are read when the enumerator is made; every Value makes a new device object.
  virtual std::unique_ptr<Drovant::Enumerator<std::shared_ptr<Drive>>> EnumerateDrives() = 0;
  // The same, and in `busy` the tape drive nodes skipped because another program holds them.
  virtual std::unique_ptr<Drovant::Enumerator<std::shared_ptr<Drive>>> EnumerateDrives(
      std::vector<Scsi::DeviceIdentifier>& busy) = 0;
  virtual std::unique_ptr<Drovant::Enumerator<std::shared_ptr<Changer>>> EnumerateChangers() = 0;
  virtual std::shared_ptr<Drive> GetDrive(const Scsi::DeviceIdentifier& id) = 0;
  virtual std::shared_ptr<Changer> GetChanger(const Scsi::DeviceIdentifier& id) = 0;
  // Starts the monitor thread once (later calls are ignored); an empty callback is 0x1FB0001.
  virtual void MonitorChangers(DeviceChangeCallback callback) = 0;
};

}  // namespace Mtx

// Throws 0x1FB0001 for an empty SCSI computer. The configuration is copied.
std::unique_ptr<Mtx::Computer> CreateComputer(std::shared_ptr<Scsi::Computer> computer,
                                              const DevicesConfiguration& configuration);
