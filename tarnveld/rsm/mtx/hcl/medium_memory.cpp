#include "tarnveld/rsm/mtx/hcl/medium_memory.h"

#include <utility>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/medium_kinds.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace Hcl {

namespace {

// `read` (a Try... read of the drive, which gives back what it received with its answer's sense
// data), asked once more on an answer that may pass; `keep` takes into `received` what each
// attempt delivered, so that a later answer undoes nothing.
template <typename Value, typename Read, typename Keep>
Value Received(Read&& read, Keep&& keep, Value received, Scsi::SENSE_DATA* lastAnswer) {
  try {
    const Scsi::SENSE_DATA sense = Scsi::AskOnceMore([&] {
      Value value{};
      const Scsi::SENSE_DATA answer = read(value);
      keep(received, value);
      return answer;
    });
    if (lastAnswer) *lastAnswer = sense;
  } catch (const Common::Error&) {
    // A read that failed on its way: what came before it stands.
  }
  return received;
}

void KeepSparedKind(Mtx::MediaType& kept, Mtx::MediaType received) {
  if (IsSparedKind(received)) kept = received;
}

}  // namespace

Mtx::MediaType ReceivedSparedMediumType(Mtx::Drive& drive) {
  return Received([&drive](Mtx::MediaType& type) { return drive.TryReadMediumType(type); }, KeepSparedKind,
                  Mtx::MediaType::Data, nullptr);
}

MediumMemory ReadMediumMemory(Mtx::Drive& drive, Scsi::SENSE_DATA* lastAnswer) {
  return Received(
      [&drive](MediumMemory& memory) { return drive.TryReadMediumIdentity(memory.barcode, memory.sparedType); },
      [](MediumMemory& kept, const MediumMemory& received) {
        if (!received.barcode.empty()) kept.barcode = received.barcode;
        KeepSparedKind(kept.sparedType, received.sparedType);
      },
      MediumMemory{}, lastAnswer);
}

}  // namespace Hcl
