#pragma once
// READ BLOCK LIMITS: the block lengths a tape drive accepts.

#include <cstdint>
#include <memory>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

struct BlockLimits {
  std::uint32_t Granularity = 1;  // 2 to the power of the reported exponent
  std::uint32_t Minimum = 0;
  std::uint32_t Maximum = 0;
};

namespace Commands {

class ReadBlockLimits : public CommandBase {
 public:
  // The limits in the reply now in the data buffer; nothing is checked.
  virtual BlockLimits GetBlockLimits() = 0;
};

}  // namespace Commands

// CDB 05 00 00 00 00 00, a 6-byte data buffer.
std::unique_ptr<Commands::ReadBlockLimits> CreateReadBlockLimitsCommand();

}  // namespace Scsi
