/*
 * Implements the exact-length read every input shares, and the in-memory read, which copies from
 * the current position and moves it on.
 */
#include "core/xml/xml_input.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr Common::SourceFile kFileSource{"../../core/include/file/file", 0xd18a9c757ef132f0ULL - 27};
}  // namespace

bool xml_input::ReadExactly(void* buffer, std::size_t size) {
  std::size_t count = 0;
  Read(buffer, size, count);
  if (HasPendingFailure()) return false;
  // A short read with nothing pending counts as end of data and becomes a pending end-of-file
  // error.
  if (count != size) {
    SetPendingError(Common::Error(Common::kErrorFileEnd, Common::FileErrorMessage(Common::kErrorFileEnd),
                                  kFileSource.At("Read", 27)));
    return false;
  }
  return true;
}

void xml_memory_input::Read(void* buffer, std::size_t size, std::size_t& count) {
  count = std::min(size, size_ - position_);
  if (count != 0) std::memcpy(buffer, data_ + position_, count);
  position_ += count;
}
