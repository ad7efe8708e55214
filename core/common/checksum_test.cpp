/*
 * Checks Common::Adler32 against zlib's adler32 over many lengths, start values and buffer
 * offsets, with extra cases for empty input, all-0xFF bytes and continuation. Offsets 0 to 7 shift
 * the data across 8-byte alignment. Together with the lengths, this exercises the byte-wise
 * prologue, the 184-byte blocks, the word remainder and the tail.
 */
#include "core/common/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

namespace Common {
namespace {

std::uint32_t Zlib(std::uint32_t start, const unsigned char* data, std::size_t length) {
  return static_cast<std::uint32_t>(adler32(start, data, static_cast<uInt>(length)));
}

TEST(Adler32, EqualsZlibForAnyStartLengthAndAlignment) {
  std::mt19937_64 rng(20261214);
  std::vector<unsigned char> data(1 << 20);
  for (auto& b : data) b = static_cast<unsigned char>(rng());
  std::vector<std::size_t> lengths;
  for (std::size_t n = 1; n <= 600; ++n) lengths.push_back(n);
  // Lengths around 5552 and the large sizes span many blocks between reductions.
  for (std::size_t n : {5551u, 5552u, 5553u, 65535u, 100000u, 1000003u}) lengths.push_back(n);
  // Start halves of 65520, 65521 and 65535 check how a start value at or past the modulus is
  // reduced.
  std::vector<std::uint32_t> starts = {1, 0, 0xFFF0FFF0, 0xFFF1FFF1, 0xFFFFFFFF, 0x0000FFFF, 0xFFFF0000};
  for (int i = 0; i < 8; ++i) starts.push_back(static_cast<std::uint32_t>(rng()));
  for (std::size_t length : lengths)
    for (std::size_t offset = 0; offset < 8; ++offset)
      for (std::uint32_t start : starts) {
        if (offset + length > data.size()) continue;
        const unsigned char* p = data.data() + offset;
        ASSERT_EQ(Adler32(p, length, start), Zlib(start, p, length))
            << "length " << length << " offset " << offset << " start " << std::hex << start;
      }
}

TEST(Adler32, AllOnesBytesDoNotOverflowLanes) {
  // 565 bytes of 0xFF: on an aligned buffer this is three 184-byte blocks, one 8-byte word and a
  // 5-byte tail, all carrying the largest lane values.
  std::vector<unsigned char> ff(3 * 184 + 13, 0xFF);
  for (std::uint32_t start : {1u, 0xFFF0FFF0u}) EXPECT_EQ(Adler32(ff.data(), ff.size(), start), Zlib(start, ff.data(), ff.size()));
}

TEST(Adler32, EmptyDataReducesTheStartValue) {
  unsigned char byte = 0;
  EXPECT_EQ(Adler32(nullptr, 0, 1), 1u);
  EXPECT_EQ(Adler32(&byte, 0, 0x12345678), 0x12345678u);
  // 0xFFF5 is 65525, which reduces to 4, and 0xFFF3 is 65523, which reduces to 2.
  EXPECT_EQ(Adler32(&byte, 0, 0xFFF5FFF3), 0x00040002u);  // each half modulo 65521
  // zlib answers 1 for a null buffer whatever the start; ours keeps the start.
  EXPECT_EQ(Zlib(0x12345678, nullptr, 0), 1u);
}

TEST(Adler32, ResultContinuesOverConcatenation) {
  const char text[] = "Wikipedia";
  EXPECT_EQ(Adler32(text, 9, 1), 0x11E60398u);
  std::uint32_t part = Adler32(text, 4, 1);
  // The result for the first four bytes, used as the start for the last five, must equal the
  // checksum of all nine.
  EXPECT_EQ(Adler32(text + 4, 5, part), 0x11E60398u);
}

}  // namespace
}  // namespace Common
