#pragma once
// A random-access file held in memory, at most 1 GiB.

#include <cstdint>

#include "core/include/file/file.h"

namespace Common {

class MemoryFile : public rio_file {
 public:
  // The most bytes a memory file holds.
  static constexpr std::uint64_t kMaxSize = 0x40000000;

  // A new empty memory file owned by the caller; null when out of memory.
  static MemoryFile* Create();
  // The first byte of the contents, or null while they are empty. Valid until the next
  // operation that changes the size.
  virtual const std::uint8_t* GetBuffer() = 0;
};

}  // namespace Common
