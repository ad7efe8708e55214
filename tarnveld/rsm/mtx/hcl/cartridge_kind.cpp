#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"

#include <memory>
#include <ostream>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/section.h"

namespace Hcl {
namespace {

bool IsSpared(Mtx::MediaType type) { return type == Mtx::MediaType::Cleaning || type == Mtx::MediaType::Worm; }

}  // namespace

Mtx::MediaType SparedCartridgeKind(Mtx::MediaType elementType, Mtx::Drive& drive) {
  if (IsSpared(elementType)) return elementType;
  try {
    if (drive.HoldsCleaningCartridge()) return Mtx::MediaType::Cleaning;
    const std::unique_ptr<Mtx::MediaAttributes> attributes = drive.GetMediaAttributes();
    if (attributes && IsSpared(attributes->GetMediaType())) return attributes->GetMediaType();
  } catch (const Common::Error&) {
    // A drive that cannot be asked is tested; the sections report what it answers them.
  }
  return Mtx::MediaType::Data;
}

bool SkipForSparedCartridge(Mtx::MediaType kind) {
  if (!IsSpared(kind)) return false;
  Warn(CurrentSection) << "The drive holds a " << MediaTypeName(kind)
                       << " cartridge, which is not erased or written to. Test skipped." << std::endl;
  return true;
}

}  // namespace Hcl
