#pragma once
// INITIALIZE ELEMENT STATUS: a medium changer checks all its elements again.

#include <cstdint>
#include <memory>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {

struct INIT_ELEMENT_STATUS {
  std::uint8_t bytes[6];
};

namespace Commands {

class InitializeElementStatus : public CommandBase {
 public:
  // Byte 5 bit 7: do not read volume tags. Only bit 0 of the value counts.
  virtual void SetNoBarCode(std::uint32_t value) = 0;
  // Byte 1 bits 5-7 from bits 0-2 of the value.
  virtual void SetLogicalUnitNumber(std::uint32_t value) = 0;
};

}  // namespace Commands

// CDB 07 00 00 00 00 00, no data.
std::unique_ptr<Commands::InitializeElementStatus> CreateInitializeElementStatusCommand();

}  // namespace Scsi
