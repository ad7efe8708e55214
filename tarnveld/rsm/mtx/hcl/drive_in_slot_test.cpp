#include "tarnveld/rsm/mtx/hcl/drive_in_slot.h"

#include <gtest/gtest.h>

#include <string>

namespace Hcl {
namespace {

using namespace std::string_literals;

// A medium memory's barcode and the slot's volume tag name one tape unless they differ within
// the shorter of the two, padding and case aside.
TEST(NamesAnotherTape, OnlyADifferenceInTheirCommonStartCounts) {
  const struct {
    std::string tag, barcode;
    bool another;
  } cases[] = {
      {"LBL001L6", "LBL001L6", false},
      {"LBL001L6", "LBL001", false},                      // without the media suffix
      {"LBL001", "LBL001L6", false},                      // a tag without it
      {"LBL001L6", "LBL001\0\0\0\0\0\0\0\0"s, false},     // padded with NUL bytes
      {"LBL001L6", "LBL001L6  \0 \0"s, false},            // blanks and NULs mixed
      {"LBL001L6", "lbl001l6", false},                    // lower case
      {"LBL001L6", "lbl001\0\0"s, false},                 // both
      {"", "LBL001L6", false},                            // an unknown side
      {"LBL001L6", "\0\0\0\0"s, false},                   // nothing but padding
      {"LBL001L6", "LBL002L6", true},
      {"LBL001L6", "LBL0011", true},                      // differs before its end
      {"LBL001L6", " LBL001L6", true},                    // a leading blank is not padding
      {"LBL001L6", "LBL\0001L6"s, true},                  // a NUL inside is no padding
      {"\xC4" "BC", "\xE4" "bc", true},                   // only ASCII letters fold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tag) + " / " + ::testing::PrintToString(c.barcode));
    EXPECT_EQ(c.another, NamesAnotherTape(c.tag, c.barcode));
  }
}

}  // namespace
}  // namespace Hcl
