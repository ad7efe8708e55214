#pragma once
// FORMAT MEDIUM: a tape drive formats the loaded medium.

#include <cstdint>
#include <memory>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

struct FORMAT_MEDIUM {
  std::uint8_t bytes[6];
};

namespace Commands {

// Its Immediate bit (byte 1 bit 0) is set through Command::SetImmediate.
class Format : public Command {
 public:
  // Byte 2 bits 0-3 from the value's low four bits.
  virtual void SetFormat(std::uint32_t value) = 0;
};

}  // namespace Commands

// CDB 04 00 00 00 00 00, no data.
std::unique_ptr<Commands::Format> CreateFormatCommand();

}  // namespace Scsi
