#pragma once
// A SCSI device reached through the Linux SCSI generic driver, one SG_IO request per
// transfer, and the cache that shares devices by identifier.

#include <cstdint>
#include <memory>

#include "core/common/noncopyable.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"
#include "tarnveld/rsm/scsi/include/sense.h"

namespace Scsi {

using dword = std::uint32_t;

// Transfer directions of a command.
enum : dword { kDirectionFromDevice = 0, kDirectionToDevice = 1 };

// One transfer: a single SG_IO call.
class DeviceRequest : private Common::NonCopyable {
 public:
  virtual ~DeviceRequest() = default;
  // Sends the command block and returns the sense data in fixed format. Throws
  // 0x1E30002 when the driver call fails, and Common::RunStopped instead of sending once a
  // stop of the run was requested (core/common/stop_request.h).
  virtual SENSE_DATA Process(dword timeoutSeconds) = 0;
  virtual void Cancel() = 0;
};

class Device : private Common::NonCopyable {
 public:
  virtual ~Device() = default;
  virtual DeviceIdentifier GetIdentifier() const = 0;
  // Opens the device node on first use (throws 0x1E30001 when it cannot). The buffers
  // must outlive the request.
  virtual std::unique_ptr<DeviceRequest> CreateRequest(dword direction, const CommandBuffer& cdb,
                                                       CommandBuffer& data) = 0;
  // Whether the device once refused volume tags in READ ELEMENT STATUS (a changer without a
  // barcode reader): it is asked without them from then on.
  virtual bool RefusesVolumeTags() const = 0;
  virtual void SetRefusesVolumeTags() = 0;
};

// A new, closed device; throws 0x1E30001 for an addressing mode other than 0.
std::shared_ptr<Device> CreateDevice(const DeviceIdentifier& id);

// Hands out one shared device per identifier while any user holds it.
class DeviceCache : private Common::NonCopyable {
 public:
  virtual ~DeviceCache() = default;
  virtual std::shared_ptr<Device> GetDevice(const DeviceIdentifier& id) = 0;
};

std::unique_ptr<DeviceCache> CreateDeviceCache();

}  // namespace Scsi
