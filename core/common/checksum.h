#pragma once

#include <cstddef>
#include <cstdint>

namespace Common {

// The Adler-32 checksum (RFC 1950) of the data, continuing from the starting value:
// its low 16 bits are the running sum A, its high 16 bits the sum B. A fresh checksum
// starts from 1; feeding one result as the next start checksums the concatenation.
std::uint32_t Adler32(const void* data, std::uint64_t length, std::uint32_t start) noexcept;

}  // namespace Common
