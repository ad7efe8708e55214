#pragma once
// What changers and drives of the changer model have in common.

#include "core/common/noncopyable.h"
#include "tarnveld/rsm/mtx/include/device_info.h"

namespace Mtx {

class Device : private Common::NonCopyable {
 public:
  virtual ~Device() = default;
  virtual Scsi::DeviceIdentifier GetIdentifier() const = 0;
  // Reads the identity through the device's configured operations.
  virtual DeviceInfo GetInfo() = 0;
};

}  // namespace Mtx
