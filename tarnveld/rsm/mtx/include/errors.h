#pragma once
// Error codes raised by the changer model.

#include "core/common/error.h"

namespace Mtx {

enum : Common::ErrorCode {
  kErrorInvalidArgument = 0x1FB0001,         // 618 "An invalid argument."
  kErrorDeviceTypeMismatch = 0x1FB0002,      // "Device type mismatch."
  kErrorSlotNotFound = 0x1FB0003,            // 622 "The slot cannot be found."
  kErrorSlotEmpty = 0x1FB0004,               // "The slot is empty."
  kErrorMediaFormatsUnavailable = 0x1FB0005, // 616 "Information about supported media formats is not available."
  kErrorEnumerationEnded = 0x1FB0008,        // an enumerator read past its end
  kErrorOperationNotSupported = 0x1FB0009,   // "The changer '{0}' does not support operation '{1}'."
};

}  // namespace Mtx
