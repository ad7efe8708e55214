/*
 * Decides whether two tape labels name one cartridge: padding is stripped, ASCII case is ignored,
 * and the longer label may add a short media suffix. A mismatch counts only when both sides hold a
 * label.
 */
#include "tarnveld/rsm/mtx/hcl/tape_labels.h"

#include <cstddef>
#include <utility>

namespace Hcl {

namespace {

bool Letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
char Folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Folded(a[i]) != Folded(b[i])) return false;
  }
  return true;
}

bool MediaSuffix(std::string_view suffix) {
  if (suffix.empty() || suffix.size() > 2 || !Letter(suffix[0])) return false;
  return suffix.size() == 1 || Letter(suffix[1]) || Digit(suffix[1]);
}

}  // namespace

std::string_view Unpadded(std::string_view label) {
  // The two-byte view keeps the NUL; a plain literal would end there and strip only blanks.
  const std::size_t end = label.find_last_not_of(std::string_view(" \0", 2));
  return end == std::string_view::npos ? std::string_view() : label.substr(0, end + 1);
}

bool SameTape(std::string_view a, std::string_view b) {
  a = Unpadded(a);
  b = Unpadded(b);
  if (a.empty() || b.empty()) return false;
  // The shorter goes in a, so one prefix check serves either order: 'LBL001L6' against 'LBL001'
  // leaves suffix 'L6'.
  if (a.size() > b.size()) std::swap(a, b);
  return EqualFolded(a, b.substr(0, a.size())) && (a.size() == b.size() || MediaSuffix(b.substr(a.size())));
}

bool NamesAnotherTape(std::string_view volumeTag, std::string_view memoryBarcode) {
  // SameTape is false for a missing label, so without this check a missing label would count as
  // another tape.
  if (Unpadded(volumeTag).empty() || Unpadded(memoryBarcode).empty()) return false;
  return !SameTape(volumeTag, memoryBarcode);
}

}  // namespace Hcl
