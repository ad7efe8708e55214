#include "tarnveld/rsm/mtx/hcl/tape_labels.h"

#include <gtest/gtest.h>

#include <string>

namespace Hcl {
namespace {

using namespace std::string_literals;

// A medium memory's barcode and the slot's volume tag name one tape when equal, or when the longer
// is the shorter followed by a media suffix, padding and case aside.
TEST(TapeLabels, OneTapeWhenEqualOrApartByAMediaSuffix) {
  const struct {
    std::string tag, barcode;
    bool another;  // NamesAnotherTape
    bool same;     // SameTape
  } cases[] = {
      {"LBL001L6", "LBL001L6", false, true},
      {"LBL001L6", "LBL001", false, true},                      // without the media suffix
      {"LBL001", "LBL001L6", false, true},                      // a tag without it
      {"ABC123", "abc123JA", false, true},                      // a suffix of two letters, in lower case
      {"CLN001", "CLN001CU", false, true},
      {"TAPE01", "TAPE01M8", false, true},
      {"TAPE01", "TAPE01L", false, true},                       // one letter
      {"LBL001L6", "LBL001\0\0\0\0\0\0\0\0"s, false, true},     // padded with NUL bytes
      {"LBL001L6", "LBL001L6  \0 \0"s, false, true},            // blanks and NULs mixed
      {"LBL001L6", "lbl001l6", false, true},                    // lower case
      {"LBL001L6", "lbl001\0\0"s, false, true},                 // both
      {"LBL001", "lbl001l6", false, true},                      // a lower-case media suffix
      {"TAPE01", "TAPE01L9", false, true},                      // a label that ends in digits
      {"TAPE1", "TAPE12", true, false},                         // a digit is no media suffix
      {"DG5", "DG5123L6", true, false},                         // nor more than two characters
      {"LBL001", "LBL0016L", true, false},                      // nor one that starts with a digit
      {"LBL001", "LBL001L6X", true, false},
      {"LBL001", "LBL001-6", true, false},
      {"LBL001L6", "LBL002L6", true, false},
      {"LBL001L6", "LBL0011", true, false},                     // differs before its end
      {"LBL001L6", " LBL001L6", true, false},                   // a leading blank is not padding
      {"LBL001L6", "LBL\0001L6"s, true, false},                 // a NUL inside is no padding
      {"\xC4" "BC", "\xE4" "bc", true, false},                  // only ASCII letters fold
      {"LBL001", "LBL001\xC4", true, false},                    // nor make a media suffix
      {"", "LBL001L6", false, false},                           // an unknown side
      {"LBL001L6", "\0\0\0\0"s, false, false},                  // nothing but padding is no label
      {"LBL001L6", "  \0 "s, false, false},
      {"\0\0"s, "\0\0"s, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.tag) + " / " + ::testing::PrintToString(c.barcode));
    EXPECT_EQ(c.another, NamesAnotherTape(c.tag, c.barcode));
    EXPECT_EQ(c.another, NamesAnotherTape(c.barcode, c.tag)) << "either way round";
    EXPECT_EQ(c.same, SameTape(c.tag, c.barcode));
    EXPECT_EQ(c.same, SameTape(c.barcode, c.tag));
  }
}

}  // namespace
}  // namespace Hcl
