#pragma once

#include <cstdint>

namespace Common {

// Fills the buffer from "/dev/random" (strong) or "/dev/urandom" (weak). When the device
// cannot be opened or read, an assertion is reported; a weak request then fills the rest
// from the C library's generator (seeded once with the time), a strong one returns false.
bool GenerateRandom(void* buffer, std::uint32_t size, bool strong) noexcept;

namespace Detail {
// Test seam: forgets both devices (closing their descriptors) and uses these paths from now on.
void ResetRandomDevices(const char* weakPath, const char* strongPath) noexcept;
}  // namespace Detail

}  // namespace Common
