#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"

#include <functional>
#include <memory>
#include <ostream>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/medium_memory.h"
#include "tarnveld/rsm/mtx/hcl/section.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace Hcl {

bool CleaningCartridgeInstalled(const Scsi::SENSE_DATA& sense) {
  return sense.HasSense() && sense.SenseKey() == 0x02 && sense.Asc() == 0x30 && sense.Ascq() == 0x03;
}

Mtx::MediaType SparedCartridgeKind(Mtx::MediaType elementType, Mtx::Drive& drive) {
  if (IsSparedKind(elementType)) return elementType;
  // Each answers with sense data when it tells nothing, and is asked once more when that answer
  // may pass: a single aborted command or unit attention must not make a WORM or cleaning
  // cartridge data.
  const std::function<Mtx::MediaType()> questions[] = {
      [&drive] {
        const Scsi::SENSE_DATA sense = Scsi::AskOnceMore([&] { return drive.TestUnitReady(); });
        return CleaningCartridgeInstalled(sense) ? Mtx::MediaType::Cleaning : Mtx::MediaType::Data;
      },
      [&drive] { return ReadMediumMemory(drive).sparedType; },
      [&drive] {
        bool worm = false;
        if (Scsi::AskOnceMore([&] { return drive.TryReadWormMode(worm); }).HasSense()) return Mtx::MediaType::Data;
        return worm ? Mtx::MediaType::Worm : Mtx::MediaType::Data;
      },
  };
  for (const std::function<Mtx::MediaType()>& ask : questions) {
    try {
      const Mtx::MediaType kind = ask();
      if (IsSparedKind(kind)) return kind;
    } catch (const Common::Error&) {
      // A question the drive cannot answer, twice where the answer may pass, tells nothing; the
      // next one may. A drive that answers none is tested, and the sections report what it
      // answers them.
    }
  }
  return Mtx::MediaType::Data;
}

std::string WhySpared(Mtx::MediaType kind) {
  if (!IsSparedKind(kind)) return {};
  return std::string("The drive holds a ") + MediaTypeName(kind) + " cartridge, which is not erased or written to.";
}

bool SkipForSparedTape(const std::string& whySpared) {
  if (whySpared.empty()) return false;
  Warn(CurrentSection) << whySpared << " Test skipped." << std::endl;
  return true;
}

}  // namespace Hcl
