#include "core/common/checksum.h"

#include <bit>
#include <cstring>

namespace Common {

namespace {

constexpr std::uint32_t kModulus = 65521;
// Words per block: a 16-bit lane collects at most 23 * 255 = 5865 per block, and the
// 32-bit lanes of the running totals at most 255 * 23 * 24 / 2.
constexpr std::size_t kBlockWords = 23;
constexpr std::size_t kBlockBytes = kBlockWords * 8;  // 184

constexpr std::uint64_t kEvenBytes = 0x00FF00FF00FF00FFULL;
constexpr std::uint64_t kLow32Lanes = 0x0000FFFF0000FFFFULL;

static_assert(std::endian::native == std::endian::little, "lanes are laid out for little-endian words");

inline std::uint64_t LaneSum16(std::uint64_t v) {
  return (v & 0xFFFF) + ((v >> 16) & 0xFFFF) + ((v >> 32) & 0xFFFF) + (v >> 48);
}
inline std::uint64_t LaneSum32(std::uint64_t v) { return (v & 0xFFFFFFFF) + (v >> 32); }

// Sums one block of whole words into a and b (both reduced on return).
void SumWords(const unsigned char* p, std::size_t words, std::uint64_t& a, std::uint64_t& b) {
  // even/odd: the bytes at even/odd positions of each word, one per 16-bit lane.
  std::uint64_t even = 0, odd = 0;
  // Running totals of even/odd after each word, split into 32-bit lanes:
  // t0 positions 0,4; t1 positions 2,6; t2 positions 1,5; t3 positions 3,7.
  std::uint64_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    even += w & kEvenBytes;
    odd += (w >> 8) & kEvenBytes;
    t0 += even & kLow32Lanes;
    t1 += (even >> 16) & kLow32Lanes;
    t2 += odd & kLow32Lanes;
    t3 += (odd >> 16) & kLow32Lanes;
  }
  // Per byte position k of the word: the block's sum of those bytes.
  std::uint64_t s[8] = {even & 0xFFFF,         odd & 0xFFFF,         (even >> 16) & 0xFFFF, (odd >> 16) & 0xFFFF,
                        (even >> 32) & 0xFFFF, (odd >> 32) & 0xFFFF, even >> 48,            odd >> 48};
  std::uint64_t bytes = 8 * words;
  std::uint64_t weightedByPosition = 0;
  for (unsigned k = 1; k < 8; ++k) weightedByPosition += k * s[k];
  std::uint64_t totals = LaneSum32(t0) + LaneSum32(t1) + LaneSum32(t2) + LaneSum32(t3);
  // A byte at offset i of the block adds (bytes - i) times itself to b; with i = 8j + k
  // that is 8 * (words - j) - k, and the running totals count each word (words - j) times.
  b += bytes * a + 8 * totals - weightedByPosition;
  a += LaneSum16(even) + LaneSum16(odd);
  a %= kModulus;
  b %= kModulus;
}

}  // namespace

std::uint32_t Adler32(const void* data, std::uint64_t length, std::uint32_t start) noexcept {
  std::uint64_t a = (start & 0xFFFF) % kModulus;
  std::uint64_t b = (start >> 16) % kModulus;
  auto* p = static_cast<const unsigned char*>(data);
  if (p == nullptr) length = 0;

  // Bytes before 8-byte alignment, one by one.
  while (length > 0 && (reinterpret_cast<std::uintptr_t>(p) & 7) != 0) {
    a += *p++;
    b += a;
    --length;
  }
  a %= kModulus;
  b %= kModulus;
  while (length >= kBlockBytes) {
    SumWords(p, kBlockWords, a, b);
    p += kBlockBytes;
    length -= kBlockBytes;
  }
  if (length >= 8) {
    std::size_t words = static_cast<std::size_t>(length / 8);
    SumWords(p, words, a, b);
    p += 8 * words;
    length -= 8 * words;
  }
  // The tail, one by one (at most 7 bytes: no overflow before the final reduction).
  while (length > 0) {
    a += *p++;
    b += a;
    --length;
  }
  a %= kModulus;
  b %= kModulus;
  return static_cast<std::uint32_t>(b << 16 | a);
}

}  // namespace Common
