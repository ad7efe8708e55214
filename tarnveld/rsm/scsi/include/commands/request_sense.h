#pragma once
// REQUEST SENSE: a device's current sense data as ordinary data.

#include <cstdint>
#include <memory>

#include "tarnveld/rsm/scsi/include/command.h"
#include "tarnveld/rsm/scsi/include/sense.h"

namespace Scsi {

struct REQUEST_SENSE {
  std::uint8_t bytes[6];
};

namespace Commands {

class RequestSense : public CommandBase {
 public:
  // Byte 1 bit 0 (DESC): ask for descriptor-format sense data.
  virtual void SetUseDescriptors(std::uint32_t value) = 0;
  // The whole 252-byte buffer converted to fixed format; bytes the device did not write are
  // those of creation or of an earlier execution.
  virtual SENSE_DATA GetSenseData() const = 0;
};

}  // namespace Commands

// CDB 03 00 00 00 FC 00, 252-byte buffer.
std::unique_ptr<Commands::RequestSense> CreateRequestSenseCommand();

}  // namespace Scsi
