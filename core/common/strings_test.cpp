/*
 * Table tests for the text and number helpers, covering the edge cases the code chooses: surrogate
 * handling and its round trip, over-long and cut-short UTF-8, prefix and suffix number forms,
 * clamping and truncation in ParseDecimal, hex affixes, environment lookup and ASCII-only
 * trimming.
 */
#include "core/common/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/testing/process_state.h"

namespace Common {
namespace {

TEST(Utf16ToUtf8, Forms) {
  struct Case {
    String in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {u"abc", "abc"},
      {u"\u00e9", "\xc3\xa9"},
      {u"\u20ac", "\xe2\x82\xac"},
      {String{0xD83D, 0xDE00}, "\xf0\x9f\x98\x80"},
      {String{0xD800}, "\xed\xa0\x80"},              // unpaired high surrogate: three bytes
      {String{0xDC00, u'a'}, "\xed\xb0\x80" "a"},    // unpaired low surrogate
      {String{0xD800, u'x'}, "\xed\xa0\x80x"},
  };
  for (const Case& c : cases) {
    // Starting from non-empty output shows that each conversion clears it first.
    std::string out = "junk";
    EXPECT_TRUE(Utf16ToUtf8(out, c.in.data(), c.in.size()));
    EXPECT_EQ(out, c.out);
  }
  // A pair split by the length is two unpaired units.
  String pair{0xD83D, 0xDE00};
  std::string out;
  // Length 1 keeps only the high surrogate, which then goes out alone as ED A0 BD.
  Utf16ToUtf8(out, pair.data(), 1);
  EXPECT_EQ(out, "\xed\xa0\xbd");
  // The default length stops at the embedded 0 unit.
  Utf16ToUtf8(out, u"ab\0cd");
  EXPECT_EQ(out, "ab");
}

TEST(Utf8ToUtf16, Forms) {
  struct Case {
    std::string in;
    String out;
    bool ok;
  };
  // Over-long forms still yield their decoded value while returning false; E0 80 80 yields one 0
  // unit.
  const std::vector<Case> cases = {
      {"abc", u"abc", true},
      {"\xc3\xa9", u"\u00e9", true},
      {"\xe2\x82\xac", u"\u20ac", true},
      {"\xf0\x9f\x98\x80", String{0xD83D, 0xDE00}, true},
      {"\xed\xa0\x80", String{0xD800}, true},              // surrogate values are stored
      {"\xc1\xbf", String{0x7F}, false},                   // over-long two-byte form
      {"\xe0\x80\x80", String{0x0000}.substr(0, 0) + String(1, 0), false},
      {"\xf0\x8f\xbf\xbf", String{0xFFFF}, false},         // four bytes for a BMP value
      {"\xf4\x90\x80\x80", String{0xFFFD}, false},         // beyond U+10FFFF, all four bytes consumed
      {"\x80" "a", String{0xFFFD, u'a'}, false},           // stray continuation
      {"\xf8\x88\x80\x80\x80", String(5, 0xFFFD), false},  // invalid lead, then four stray bytes
      {"\xc3" "a", String{0xFFFD, u'a'}, false},           // cut short by a non-continuation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    String out = u"junk";
    EXPECT_EQ(Utf8ToUtf16(out, c.in.data(), c.in.size()), c.ok);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Utf8ToUtf16, OverlongZeroAndLengthCuts) {
  String out;
  const char overlongZero[] = {'\xc0', '\x80'};
  EXPECT_FALSE(Utf8ToUtf16(out, overlongZero, 2));
  // C0 80 decodes to a 0 unit that is stored, not taken as the end of the text.
  EXPECT_EQ(out, String(1, 0));
  // A three-byte sequence cut by the length after two bytes: one U+FFFD for the lead,
  // one for the continuation left after it.
  EXPECT_FALSE(Utf8ToUtf16(out, "\xe2\x82\xac", 2));
  EXPECT_EQ(out, (String{0xFFFD, 0xFFFD}));
  // Cut after three bytes, the lead and both continuation bytes each become U+FFFD.
  EXPECT_FALSE(Utf8ToUtf16(out, "\xf0\x9f\x98\x80", 3));
  EXPECT_EQ(out, (String{0xFFFD, 0xFFFD, 0xFFFD}));
  // The literal's embedded 0 ends the text at the default length.
  EXPECT_TRUE(Utf8ToUtf16(out, "ab\0cd"));
  EXPECT_EQ(out, u"ab");
}

TEST(Utf8ToUtf16, UnpairedSurrogateRoundTrips) {
  for (char16_t unit : {char16_t(0xD800), char16_t(0xDBFF), char16_t(0xDC00), char16_t(0xDFFF)}) {
    String in(1, unit);
    std::string bytes = Utf16ToUtf8(in);
    // An unpaired surrogate takes the three-byte form.
    EXPECT_EQ(bytes.size(), 3u);
    String back;
    // This succeeds because Utf8ToUtf16 does not flag surrogate values.
    EXPECT_TRUE(Utf8ToUtf16(back, bytes.data(), bytes.size()));
    EXPECT_EQ(back, in);
  }
}

TEST(ParseNumber, Table) {
  struct Case {
    String text;
    bool ok;
    std::uint64_t value;
  };
  // 000x10 is 16 because the x follows zero-valued digits. 1x0 fails because x is then a digit
  // above 9, and 0x1Fh fails for mixing both affixes.
  const std::vector<Case> cases = {
      {u"10", true, 10},        {u"0x1F", true, 31},      {u"1Fh", true, 31},     {u"  12  ", true, 12},
      {u"000x10", true, 16},    {u"Ah", true, 10},        {u"0X1f", true, 31},    {u"1fH", true, 31},
      {u"0", true, 0},          {u"18446744073709551615", true, UINT64_MAX},
      {u"1 2", false, 0},       {u"-1", false, 0},        {u"0x", false, 0},      {u"12hx", false, 0},
      {u"h", false, 0},         {u"A", false, 0},         {u"", false, 0},        {u"   ", false, 0},
      {u"0x1Fh", false, 0},     {u"1x0", false, 0},       {u"x10", false, 0},     {u"18446744073709551616", false, 0},
      {u"12a", false, 0},       {u"+5", false, 0},        {u"1h2", false, 0},     {u"0x0x1", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.text));
    std::uint64_t v = 99;
    EXPECT_EQ(ParseNumber(v, c.text.c_str(), 10), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.value);
    }
  }
}

TEST(ParseDecimal, LimitsAndForms) {
  std::uint64_t v;
  std::string seventy(70, '1');
  ParseDecimal(seventy.data(), seventy.size(), v);
  // Seventy 1s are cut to 63, which is still past UINT64_MAX, so strtoull saturates.
  EXPECT_EQ(v, UINT64_MAX);  // 63 digits still overflow strtoull
  std::string digits = std::string(62, '0') + "7" + "999";
  ParseDecimal(digits.data(), digits.size(), v);
  // 62 zeros and a 7 fill the 63 bytes, and the 999 after them is dropped.
  EXPECT_EQ(v, 7u);  // only the first 63 characters are parsed
  ParseDecimal("abc", 3, v);
  EXPECT_EQ(v, 0u);
  std::uint32_t v32;
  ParseDecimal("4294967297", 10, v32);
  // 4294967297 is 2^32 + 1, which the 32-bit overload truncates to 1.
  EXPECT_EQ(v32, 1u);
  const char16_t wide[] = {u'1', 0x0132, u'x'};  // 0x0132 narrows to '2'
  ParseDecimal(wide, 2, v32);
  EXPECT_EQ(v32, 12u);
}

TEST(FormatHex, FlagsAndWidths) {
  char buf[40];
  // 0x24 is kHexTerminate | kHexPrefix: 0, x, two digits and the terminator make 5 bytes.
  EXPECT_EQ(FormatHex8(buf, 0xAB, 0x24), 5u);
  EXPECT_STREQ(buf, "0xAB");
  // 0x40 is kHexSuffix alone, so no terminator is written and only 4 bytes are compared.
  EXPECT_EQ(FormatHex8(buf, 0xAB, 0x40), 4u);
  EXPECT_EQ(std::string(buf, 4), "0ABh");
  FormatHex8(buf, 0x0B, kHexPrefix | kHexSuffix | kHexUpperAffix | kHexTerminate);
  EXPECT_STREQ(buf, "0X0BH");
  FormatHex16(buf, 0x1A2, kHexTerminate);
  EXPECT_STREQ(buf, "01A2");
  FormatHex32(buf, 0xDEADBEEF, kHexTerminate | kHexPrefix);
  EXPECT_STREQ(buf, "0xDEADBEEF");
  // 16 digits plus the terminator.
  EXPECT_EQ(FormatHex64(buf, 0x1, kHexTerminate), 17u);
  EXPECT_STREQ(buf, "0000000000000001");
  EXPECT_EQ(FormatHexPrefixed(0x86137b9d60c1813aULL), "0x86137b9d60c1813a");
  EXPECT_EQ(FormatHexPrefixed(0), "0x0");
  EXPECT_EQ(FormatDecimal(UINT64_MAX), "18446744073709551615");
}

TEST(EnvironmentVariable, UnsetAndInvalidAreEmpty) {
  const Common::Testing::ScopedEnv variable("BRENVIK_TEST_ENV", "caf\xc3\xa9");
  EXPECT_EQ(GetEnvironmentVariable(u"BRENVIK_TEST_ENV"), u"caf\u00e9");
  // Invalid UTF-8 gives empty text, not a partial value.
  setenv("BRENVIK_TEST_ENV", "bad\xff", 1);
  EXPECT_EQ(GetEnvironmentVariable(u"BRENVIK_TEST_ENV"), u"");
  unsetenv("BRENVIK_TEST_ENV");
  EXPECT_EQ(GetEnvironmentVariable(u"BRENVIK_TEST_ENV"), u"");
}

TEST(Trim, AsciiSpaceOnly) {
  // 0xA0 stays at both ends because bytes from 0x80 up count as text.
  std::string s = " \t\xa0x y\xa0\n ";
  std::string r = s;
  TrimRight(r);
  EXPECT_EQ(r, " \t\xa0x y\xa0");
  TrimLeft(r);
  EXPECT_EQ(r, "\xa0x y\xa0");
  EXPECT_EQ(Trim("   "), "");
  // \v, \f and \r are ASCII blanks and are trimmed.
  EXPECT_EQ(Trim("\v\fab\r"), "ab");
  std::string spaces = "  ";
  TrimLeft(spaces);
  EXPECT_EQ(spaces, "");
}

TEST(Widen, BytesZeroExtended) {
  char16_t* w = WidenToBuffer("a\xe9");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(String(w), (String{u'a', 0xE9}));
  delete[] w;
  EXPECT_EQ(WidenToBuffer(nullptr), nullptr);
}

}  // namespace
}  // namespace Common
