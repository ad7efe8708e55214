#pragma once
// Operation code 0x1B in its three meanings: LOAD UNLOAD on a tape drive, the start/stop
// request on a changer element, START STOP UNIT on a block device.

#include <cstdint>
#include <memory>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {
namespace Commands {

// LOAD UNLOAD (tape drive).
class StartStopOnSsc : public CommandBase {
 public:
  virtual void SetImmediate(std::uint32_t value) = 0;  // byte 1 bit 0
  virtual void SetLoad(std::uint32_t value) = 0;       // byte 4 bit 0
  virtual void SetReten(std::uint32_t value) = 0;      // byte 4 bit 1
  virtual void SetEot(std::uint32_t value) = 0;        // byte 4 bit 2
  virtual void SetHold(std::uint32_t value) = 0;       // byte 4 bit 3
};

// The changer form, addressed to one element.
class StartStopOnSmc : public CommandBase {
 public:
  virtual void SetElementAddress(std::uint16_t address) = 0;  // bytes 2-3
  virtual void SetImmediate(std::uint32_t value) = 0;         // byte 1 bit 0
  virtual void SetLoadEject(std::uint32_t value) = 0;         // byte 4 bit 1
  virtual void SetStart(std::uint32_t value) = 0;             // byte 4 bit 0
};

// START STOP UNIT (block device).
class StartStopOnSbc : public CommandBase {
 public:
  virtual void SetImmed(std::uint32_t value) = 0;                   // byte 1 bit 0
  virtual void SetPowerCondition(std::uint32_t value) = 0;          // byte 4 bits 4-7
  virtual void SetPowerConditionModifier(std::uint32_t value) = 0;  // byte 3 bits 0-3
  virtual void SetStart(std::uint32_t value) = 0;                   // byte 4 bit 0
  virtual void SetLoadEject(std::uint32_t value) = 0;               // byte 4 bit 1
  virtual void SetNoFlush(std::uint32_t value) = 0;                 // byte 4 bit 2
};

}  // namespace Commands

// Each returns a new command with CDB 1B 00 00 00 00 00 and no data.
std::unique_ptr<Commands::StartStopOnSsc> CreateStartStopOnSscCommand();
std::unique_ptr<Commands::StartStopOnSmc> CreateStartStopOnSmcCommand();
std::unique_ptr<Commands::StartStopOnSbc> CreateStartStopOnSbcCommand();

}  // namespace Scsi
