#include "tarnveld/rsm/mtx/hcl/medium_memory.h"

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/medium_kinds.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace Hcl {

MediumMemory ReadMediumMemory(Mtx::Drive& drive, Scsi::SENSE_DATA* lastAnswer) {
  // Asked once more on an answer that may pass; what each attempt delivered is kept, so that a
  // later answer undoes nothing.
  MediumMemory kept;
  try {
    const Scsi::SENSE_DATA sense = Scsi::AskOnceMore([&] {
      MediumMemory received;
      const Scsi::SENSE_DATA answer = drive.TryReadMediumIdentity(received.barcode, received.sparedType);
      if (!received.barcode.empty()) kept.barcode = received.barcode;
      if (IsSparedKind(received.sparedType)) kept.sparedType = received.sparedType;
      return answer;
    });
    if (lastAnswer) *lastAnswer = sense;
  } catch (const Common::Error&) {
    // A read that failed on its way: what came before it stands.
  }
  return kept;
}

}  // namespace Hcl
