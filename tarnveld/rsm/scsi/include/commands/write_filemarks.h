#pragma once
// WRITE FILEMARKS(6): a tape drive writes filemarks at the current position.

#include <cstdint>
#include <memory>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

struct WRITE_FILEMARKS {
  std::uint8_t bytes[6];
};

namespace Commands {

class WriteFilemarks : public CommandBase {
 public:
  virtual void SetImmediate(std::uint32_t value) = 0;  // byte 1 bit 0
  // Bytes 2-4, big-endian; bits 24-31 of the count are dropped.
  virtual void SetFilemarkCount(std::uint32_t count) = 0;
};

}  // namespace Commands

// CDB 10 00 00 00 00 00, no data.
std::unique_ptr<Commands::WriteFilemarks> CreateWriteFilemarksCommand();

}  // namespace Scsi
