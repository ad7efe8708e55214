#include "core/file/unix/native_path.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string Encode(const String& text) { return EncodeNativePath(text.c_str()); }
String Decode(const std::string& bytes) { return DecodeNativePath(bytes.c_str()); }

// Each test starts with the default converter not yet opened.
class NativePath : public testing::Test {
 protected:
  void SetUp() override { Detail::ResetPathConverter(nullptr); }
  void TearDown() override { Detail::ResetPathConverter(nullptr); }
};

TEST_F(NativePath, AsciiAndEscapesNeedNoConverter) {
  EXPECT_EQ(Encode(u"config/tape_devices.xml"), "config/tape_devices.xml");
  EXPECT_EQ(Encode(String{u'a', 0xF8A3, u'b'}), "a\xA3" "b");
  EXPECT_EQ(Encode(u""), "");
  EXPECT_FALSE(Detail::IsPathConverterOpen());
  EXPECT_EQ(Encode(u"caf\u00e9"), "caf\xC3\xA9");
  EXPECT_TRUE(Detail::IsPathConverterOpen());
  EXPECT_EQ(Detail::PathConverterName(), "UTF-8");
}

TEST_F(NativePath, UndecodableBytesBecomeEscapeUnitsAndBack) {
  struct Case {
    std::string bytes;
    String text;
  } cases[] = {
      {"a\xFF" "b", String{u'a', 0xF8FF, u'b'}},
      {"\x80", String{0xF880}},
      {"caf\xC3\xA9", u"caf\u00e9"},
      {"\xC3", String{0xF8C3}},                            // truncated sequence
      {"\xED\xA0\x80", String{0xF8ED, 0xF8A0, 0xF880}},    // an encoded surrogate
      {"\xC0\xAF", String{0xF8C0, 0xF8AF}},                // overlong slash
      {"x\xF0\x9F\x98\x80y", String{u'x', 0xD83D, 0xDE00, u'y'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Decode(c.bytes), c.text);
    EXPECT_EQ(Encode(c.text), c.bytes);
  }
  // After the converter is open, escape units still encode to their byte, also when the
  // code page could encode the character (U+F8A3 is valid in UTF-8).
  EXPECT_EQ(Encode(String{u'\u00e9', 0xF8A3}), "\xC3\xA9\xA3");
}

TEST_F(NativePath, UnencodableTextGivesTheEmptyString) {
  EXPECT_EQ(Encode(String{u'a', 0xD800, u'b'}), "");
  EXPECT_EQ(Encode(String{0xDC00}), "");
  EXPECT_EQ(Encode(u""), "");  // the empty name, not a failure
}

// Every byte string of one and two bytes, every three-byte string led by EF, and many
// longer random ones come back as they were after a decoding and an encoding.
void CheckRoundTrips(const char* label) {
  SCOPED_TRACE(label);
  int failures = 0;
  auto check = [&](const std::string& bytes) {
    if (Encode(Decode(bytes)) != bytes && ++failures <= 5) ADD_FAILURE() << "bytes " << testing::PrintToString(bytes);
  };
  for (int a = 1; a < 256; ++a) {
    check(std::string(1, static_cast<char>(a)));
    for (int b = 1; b < 256; ++b) check(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  // Every three-byte string led by EF, which holds the UTF-8 forms of the escape range.
  for (int b = 1; b < 256; ++b)
    for (int c = 1; c < 256; ++c) check(std::string{'\xEF', static_cast<char>(b), static_cast<char>(c)});
  std::mt19937 random(12345);
  for (int n = 0; n < 50000; ++n) {
    std::string bytes(1 + random() % 16, 'x');
    for (char& c : bytes) {
      // Mostly high bytes, so that valid and broken multi-byte sequences both occur.
      unsigned v = random() % 4 == 0 ? 1 + random() % 127 : 0x80 + random() % 128;
      c = static_cast<char>(v);
    }
    // Names that spell a character of the escape range (EF A2 xx, EF A3 xx in UTF-8).
    if (n % 8 == 0) bytes.insert(random() % bytes.size(), random() % 2 ? "\xEF\xA2" : "\xEF\xA3");
    check(bytes);
  }
  EXPECT_EQ(failures, 0);
}

TEST_F(NativePath, EveryByteStringRoundTrips) {
  CheckRoundTrips("default code page");
  // A table-based code page reached through the seam.
  Detail::ResetPathConverter("ISO-8859-5");
  EXPECT_EQ(Decode("\xB0"), u"\u0410");
  EXPECT_EQ(Encode(u"\u0410"), "\xB0");
  CheckRoundTrips("ISO-8859-5");
  Detail::ResetPathConverter("ISO-8859-8");
  CheckRoundTrips("ISO-8859-8");
  EXPECT_EQ(Decode("\xC0"), String{0xF8C0});  // unassigned in that code page
}

TEST_F(NativePath, NameSpellingAnEscapeCharacterComesBackAsItsBytes) {
  // U+F8A3 is valid UTF-8 (EF A2 A3). Decoded to itself it would encode to the one byte
  // A3 and name another file, so its bytes are escaped instead.
  EXPECT_EQ(Decode("a\xEF\xA2\xA3" "b"), (String{u'a', 0xF8EF, 0xF8A2, 0xF8A3, u'b'}));
  EXPECT_EQ(Encode(Decode("a\xEF\xA2\xA3" "b")), "a\xEF\xA2\xA3" "b");
  // U+F8EF starts with the byte EF, like the escape of EF.
  EXPECT_EQ(Encode(Decode("\xEF\xA3\xAF")), "\xEF\xA3\xAF");
  EXPECT_EQ(Encode(Decode("\xEF\xA3\xAF\xEF")), "\xEF\xA3\xAF\xEF");
  // Typed text keeps the escape meaning.
  EXPECT_EQ(Encode(String{0xF8A3}), "\xA3");
}

TEST_F(NativePath, UnknownCodePageFallsBackToUtf8) {
  Detail::ResetPathConverter("no-such-code-page");
  EXPECT_EQ(Decode("caf\xC3\xA9\xFF"), (String{u'c', u'a', u'f', 0xE9, 0xF8FF}));
  EXPECT_EQ(Detail::PathConverterName(), "UTF-8");
}

}  // namespace
