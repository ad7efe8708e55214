/*
 * Sorts medium types into groups: Data or Unspecified counts as a data cartridge, and Cleaning,
 * Diagnostic, Worm and Microcode are the spared kinds.
 */
#include "tarnveld/rsm/mtx/hcl/medium_kinds.h"

namespace Hcl {

bool IsDataCartridge(Mtx::MediaType type) {
  return type == Mtx::MediaType::Data || type == Mtx::MediaType::Unspecified;
}

bool IsSparedKind(Mtx::MediaType type) {
  switch (type) {
    case Mtx::MediaType::Cleaning:
    case Mtx::MediaType::Diagnostic:
    case Mtx::MediaType::Worm:
    case Mtx::MediaType::Microcode:
      return true;
    default:
      // Every other type is not spared, Data and Unspecified included.
      return false;
  }
}

}  // namespace Hcl
