#pragma once
// Which cartridges, by their medium type, the tests use and which they spare.
#include "tarnveld/rsm/mtx/include/media_type.h"

namespace Hcl {

// Only a data cartridge or one of unspecified type is mounted for the tests and used by them.
bool IsDataCartridge(Mtx::MediaType type);

// Cleaning, diagnostic, WORM or microcode: a cartridge that must get no erase, format or write.
bool IsSparedKind(Mtx::MediaType type);

}  // namespace Hcl
