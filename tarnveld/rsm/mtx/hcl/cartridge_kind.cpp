#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"

#include <functional>
#include <memory>
#include <ostream>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/section.h"

namespace Hcl {

bool IsSparedKind(Mtx::MediaType type) {
  switch (type) {
    case Mtx::MediaType::Cleaning:
    case Mtx::MediaType::Diagnostic:
    case Mtx::MediaType::Worm:
    case Mtx::MediaType::Microcode:
      return true;
    default:
      return false;
  }
}

bool IsDataCartridge(Mtx::MediaType type) {
  return type == Mtx::MediaType::Data || type == Mtx::MediaType::Unspecified;
}

Mtx::MediaType SparedCartridgeKind(Mtx::MediaType elementType, Mtx::Drive& drive) {
  if (IsSparedKind(elementType)) return elementType;
  const std::function<Mtx::MediaType()> questions[] = {
      [&drive] { return drive.HoldsCleaningCartridge() ? Mtx::MediaType::Cleaning : Mtx::MediaType::Data; },
      [&drive] {
        const std::unique_ptr<Mtx::MediaAttributes> attributes = drive.GetMediaAttributes();
        return attributes ? attributes->GetMediaType() : Mtx::MediaType::Data;
      },
      [&drive] { return drive.HoldsWormCartridge() ? Mtx::MediaType::Worm : Mtx::MediaType::Data; },
  };
  for (const std::function<Mtx::MediaType()>& ask : questions) {
    try {
      const Mtx::MediaType kind = ask();
      if (IsSparedKind(kind)) return kind;
    } catch (const Common::Error&) {
      // A question the drive cannot answer tells nothing; the next one may. A drive that
      // answers none is tested, and the sections report what it answers them.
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
