/*
 * Checks the text that describes sense data, the name lookups for sense keys, additional sense
 * codes, device, element and medium types, and byte formatting. It also checks how
 * DeviceIdentifier orders, labels and compares devices. The description tests compare whole or
 * partial strings, so a change to any label, spacing or trailing blank in the formatter shows up
 * here.
 */
#include <gtest/gtest.h>

#include "tarnveld/rsm/scsi/include/command_buffer.h"
#include "tarnveld/rsm/scsi/include/sense.h"

namespace Scsi {
namespace {

TEST(SenseDescription, UnitAttentionMediumChanged) {
  SENSE_DATA s;
  // Byte 2 holds sense key 0x06 and bytes 12-13 hold ASC 0x28 and ASCQ 0x00, which gives the "Unit
  // attention" and "Medium changed" labels; byte 7 is the additional sense length.
  const std::uint8_t bytes[18] = {0x70, 0, 0x06, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x28, 0x00, 0, 0, 0, 0};
  std::copy(bytes, bytes + 18, s.bytes);
  EXPECT_EQ(FormatSenseDescription(s),
            "SENSE data description:\n"
            "  Error code = 0x70\n"
            "  Valid = false\n"
            "  Segment number = 0\n"
            "  Sense key = 0x06(Unit attention)\n"
            "  Reserved = 0x00\n"
            "  Incorrect length = false\n"
            "  End of media = false\n"
            "  File mark = false\n"
            "  Information = [0x00 0x00 0x00 0x00 ]\n"
            "  Additional sense length = 0x0A\n"
            "  Command specific information = [0x00 0x00 0x00 0x00 ]\n"
            "  Additional sense code = 0x28 (Medium changed)\n"
            "  Additional sense code qualifier = 0x00 (NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED)\n"
            "  Field replaceable unit code = 0x00\n"
            "  Sense key specific = [0x00 0x00 0x00 ]\n");
}

TEST(SenseDescription, FlagsUnknownNamesAndPrintableBytes) {
  SENSE_DATA s;
  // Byte 0 0xF0 sets Valid; byte 2 0xFF splits into sense key 0x0F, reserved bit 0x01 and all
  // three flags; ASC/ASCQ 0x04/0xFE has no text.
  const std::uint8_t bytes[18] = {0xF0, 3, 0xFF, 0x00, 0x00, 0x41, 0x7F, 0x0A, 0, 0, 0, 0, 0x04, 0xFE, 0, 0x80, 0, 0};
  std::copy(bytes, bytes + 18, s.bytes);
  std::string d = FormatSenseDescription(s);
  EXPECT_NE(d.find("  Valid = true\n  Segment number = 3\n  Sense key = 0x0F(Unknown)\n  Reserved = 0x01\n"
                   "  Incorrect length = true\n  End of media = true\n  File mark = true\n"),
            std::string::npos)
      << d;
  // 0x41, 0x7F and 0x80 get their own character in parentheses after the hex value, while 0x00
  // bytes do not.
  EXPECT_NE(d.find("  Information = [0x00 0x00 0x41(A) 0x7F(\x7F) ]\n"), std::string::npos) << d;
  EXPECT_NE(d.find("(No description)"), std::string::npos);
  EXPECT_NE(d.find("  Sense key specific = [0x80(\x80) 0x00 0x00 ]\n"), std::string::npos) << d;
}

TEST(ScsiNames, Lookups) {
  EXPECT_STREQ(GetSenseKeyName(0xF), "Unknown");
  // Only the low bits select the name, so 0x106 gives the name of key 0x06; 0x0F has no name.
  EXPECT_STREQ(GetSenseKeyName(0x106), "Unit attention");
  EXPECT_STREQ(GetAscName(0x01), "Unknown");
  EXPECT_STREQ(GetAscName(0xA7), "Volume overflow");
  EXPECT_STREQ(GetAscAscqText(0x04, 0xFE), "No description");
  EXPECT_STREQ(GetAscAscqText(0x3A, 0x00), "MEDIUM NOT PRESENT");
  EXPECT_STREQ(GetDeviceTypeName(0x08), "DT_MEDIUM_CHANGER(0x08)");
  // Device types ignore the bits above the low byte in the same way, but 0x0A has no name.
  EXPECT_STREQ(GetDeviceTypeName(0x108), "DT_MEDIUM_CHANGER(0x08)");
  EXPECT_STREQ(GetDeviceTypeName(0x0A), "unknown");
  EXPECT_STREQ(GetDeviceTypeName(0x01), "DT_SEQUENTIAL_ACCESS_DEVICE(0x01)");
  EXPECT_STREQ(GetElementTypeName(5), "unknown");
  // Element types are not masked: 0x100 does not fall back to element type 0.
  EXPECT_STREQ(GetElementTypeName(0x100), "unknown");
  EXPECT_STREQ(GetElementTypeName(3), "import/export");
  EXPECT_STREQ(GetMediumTypeName(6), "unknown");
  EXPECT_STREQ(GetMediumTypeName(4), "worm");
  const std::uint8_t none[1] = {};
  // An empty range (begin equal to end) formats to an empty string, with no separator.
  EXPECT_EQ(FormatBytes(none, none, " "), "");
}

TEST(DeviceIdentifier, OrderAndLabel) {
  auto id = [](const char16_t* p) {
    DeviceIdentifier d;
    d.path = p;
    return d;
  };
  EXPECT_LT(id(u"/dev/sg1"), id(u"/dev/sg10"));
  // Paths compare unit by unit and not by number, so "sg10" sorts before "sg2" because '1' is less
  // than '2'.
  EXPECT_LT(id(u"/dev/sg10"), id(u"/dev/sg2"));
  EXPECT_FALSE(id(u"/dev/sg2") < id(u"/dev/sg2"));
  DeviceIdentifier high = id(u"/dev/\uFFFF"), low = id(u"/dev/a");
  // U+FFFF sorts after 'a', so each unit is compared as an unsigned 16-bit value.
  EXPECT_LT(low, high);  // unsigned 16-bit comparison
  EXPECT_EQ(id(u"/dev/sg3").ToString(), u"/dev/sg3");
  DeviceIdentifier other{1, u"x", 2, 3, 4};
  // For an addressing mode other than 0, the label appends the path, target and LUN ids to the
  // path string.
  EXPECT_EQ(other.ToString(), u"x, path=2, target=3, lun=4");
  EXPECT_TRUE(id(u"/dev/sg3") == id(u"/dev/sg3"));
  // Equality compares every field, so the same path with a different mode and different ids is not
  // equal.
  EXPECT_FALSE(other == id(u"x"));
}

}  // namespace
}  // namespace Scsi
