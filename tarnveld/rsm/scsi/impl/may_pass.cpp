/*
 * Decides whether a failed SCSI answer is worth asking once more: sense with key hardware error,
 * unit attention or aborted command, or a thrown error whose chain holds kErrorCannotExecute. A
 * SenseError is judged by its sense key alone.
 */
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace Scsi {

namespace {

constexpr std::uint8_t kHardwareError = 0x04;
constexpr std::uint8_t kUnitAttention = 0x06;
constexpr std::uint8_t kAbortedCommand = 0x0B;

}  // namespace

bool MayPass(const SENSE_DATA& sense) {
  if (!sense.HasSense()) return false;
  const std::uint8_t key = sense.SenseKey();
  return key == kAbortedCommand || key == kUnitAttention || key == kHardwareError;
}

bool MayPass(const Common::Error& error) {
  if (const auto* answered = dynamic_cast<const SenseError*>(&error)) return MayPass(answered->Sense());
  for (const Common::ErrorNode* node = error.GetHead(); node != nullptr; node = node->reason) {
    if (node->code == kErrorCannotExecute) return true;
  }
  return false;
}

}  // namespace Scsi
