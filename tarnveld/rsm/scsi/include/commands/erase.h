#pragma once
// ERASE of the medium in a tape drive, optionally synchronous: the command then polls the
// drive with REQUEST SENSE until the erase is over.

#include <cstdint>
#include <memory>

#include "tarnveld/rsm/scsi/include/command.h"

namespace Scsi {
namespace Commands {

class Erase : public CommandBase {
 public:
  virtual void SetLong(std::uint32_t value) = 0;       // byte 1 bit 0
  virtual void SetImmediate(std::uint32_t value) = 0;  // byte 1 bit 1
  virtual void SetMethod(std::uint32_t value) = 0;     // byte 2 bits 4-5
  virtual void SetVcm(std::uint32_t value) = 0;        // byte 2 bit 0
  virtual void SetSmd(std::uint32_t value) = 0;        // byte 2 bit 1
  // Execute returns only when the drive no longer reports an erase in progress.
  virtual void SetSynchronous(bool synchronous) = 0;
  // Pause between two polls of a synchronous erase; 0 means none.
  virtual void SetPollInterval(std::uint32_t milliseconds) = 0;
};

}  // namespace Commands

// CDB 19 00 00 00 00 00, no data, asynchronous, polls 1000 ms apart.
std::unique_ptr<Commands::Erase> CreateEraseCommand();

namespace Detail {
// Whether a polled erase progress (percent) is worth a trace: it must exceed the last
// traced value by more than one percent. Updates `lastTraced` when it does.
bool AdvanceEraseProgress(float& lastTraced, float progress);
}  // namespace Detail

}  // namespace Scsi
