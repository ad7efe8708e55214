/*
 * Tests the catalogue image that the build produces, read from Testing::BuildCataloguePath,
 * against the layout IsValidCatalogueImage checks and against what GetMessageText returns from the
 * loaded catalogue. Damaged copies of the image must each be refused. Lookups that must be the
 * first of their process, one checking errno and eight racing on threads, run in child processes
 * through EXPECT_EXIT. FormatMessage is checked on a table of templates.
 */
#include "core/common/messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <atomic>
#include <thread>

#include "core/testing/catalogue.h"

namespace Common {
namespace {

std::vector<std::uint8_t> BuildImage() {
  std::ifstream in(Testing::BuildCataloguePath(), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a word in host byte order, as the validator does.
std::uint32_t Word(const std::vector<std::uint8_t>& img, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, img.data() + at, 4);
  return v;
}

void PutWord(std::vector<std::uint8_t>& img, std::size_t at, std::uint32_t v) { std::memcpy(img.data() + at, &v, 4); }

// Entry i sits at 8 + 4 * i and holds its text's offset from the entry itself. The text is read as
// little-endian UTF-16 units up to a zero unit.
String TextAt(const std::vector<std::uint8_t>& img, std::uint32_t index) {
  std::size_t entry = 8 + 4 * std::size_t{index};
  std::size_t pos = entry + Word(img, entry);
  String s;
  for (; img[pos] | img[pos + 1]; pos += 2) s.push_back(static_cast<char16_t>(img[pos] | (img[pos + 1] << 8)));
  return s;
}

TEST(MessageCatalogue, GeneratedImageLayout) {
  auto img = BuildImage();
  // The table ends at 8 + 4 * 747 = 2996: two header words, then one word per message.
  ASSERT_GT(img.size(), 2996u);
  EXPECT_EQ(Word(img, 0), img.size());
  EXPECT_EQ(Word(img, 4), 748u);
  std::size_t lowest = img.size();
  // A lowest text position of exactly 2996 means the texts start right after the table, with no
  // gap.
  for (std::uint32_t i = 0; i < 747; ++i) lowest = std::min<std::size_t>(lowest, 8 + 4 * i + Word(img, 8 + 4 * i));
  EXPECT_EQ(lowest, 2996u);
  EXPECT_TRUE(IsValidCatalogueImage(img.data(), img.size()));

  const std::vector<std::pair<std::uint32_t, String>> fixed = {
      {61, u"Cannot move the tape from slot '{0}' to slot '{1}'."},
      {119, u"function"}, {120, u"Error"}, {121, u"file"}, {122, u"line"}, {123, u"error"}, {124, u"Success"},
      {132, u"channel"}, {133, u"trace level"}, {134, u"critical error"}, {135, u"debug"}, {136, u"error"},
      {137, u"information"}, {138, u"warning"}, {542, u"Error occurred while opening the file."},
      {616, u"Information about supported media formats is not available."}, {618, u"An invalid argument."},
      {667, u"Ejecting media"}};
  for (const auto& [index, text] : fixed) {
    SCOPED_TRACE(index);
    EXPECT_EQ(TextAt(img, index), text);
    // The catalogue loaded in this process must give the same text as the built file for each
    // fixed id.
    EXPECT_EQ(String(GetMessageText(static_cast<MessageId>(index))), text);
  }
}

TEST(MessageCatalogue, MalformedImagesAreRefused) {
  const auto good = BuildImage();
  struct Case {
    const char* name;
    void (*damage)(std::vector<std::uint8_t>&);
  };
  // Each case damages a fresh copy of the good image in one way. Where the length changes, the
  // first word is rewritten to match, so only the intended check fails. 0x7FFFFFF0 added to the
  // entry's position lies far past the image; the validator adds in 64 bits, so the sum cannot
  // wrap back inside.
  const Case cases[] = {
      {"first word is not the size", [](auto& i) { PutWord(i, 0, Word(i, 0) + 2); }},
      {"second word is not 748", [](auto& i) { PutWord(i, 4, 747); }},
      {"seven bytes", [](auto& i) { i.resize(7); PutWord(i, 0, 7); }},
      {"smaller than its table", [](auto& i) { i.resize(2000); PutWord(i, 0, 2000); }},
      {"entry points outside", [](auto& i) { PutWord(i, 8 + 4 * 5, 0x7FFFFFF0); }},
      {"entry is odd", [](auto& i) { PutWord(i, 8 + 4 * 124, Word(i, 8 + 4 * 124) + 1); }},
      {"text runs off the end", [](auto& i) {
         i.resize(i.size() - 2);  // drop the last text's terminator
         // This relies on the last text ending the image.
         PutWord(i, 0, static_cast<std::uint32_t>(i.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = good;
    c.damage(img);
    EXPECT_FALSE(IsValidCatalogueImage(img.data(), img.size()));
  }
  // A null image is refused before any byte is read.
  EXPECT_FALSE(IsValidCatalogueImage(nullptr, 0));
}

TEST(MessageCatalogue, LookupPastTableIsNone) {
  EXPECT_NE(GetMessageText(MessageId::Success), nullptr);
  // Ids 0 to 746 have entries, so 747 and the largest 32-bit value are past the table and give
  // null.
  EXPECT_EQ(GetMessageText(static_cast<MessageId>(747)), nullptr);
  EXPECT_EQ(GetMessageText(static_cast<MessageId>(0xFFFFFFFF)), nullptr);
}

// The loader's refusals of bad catalogues, which end the process, are tested with side
// files next to a copy of the resource probe (zipopen_test.cpp).

TEST(MessageCatalogue, FirstLookupKeepsErrno) {
  // Run in a child so that the lookup really is the first of its process: it loads the
  // catalogue from this executable's own ".zip" section.
  EXPECT_EXIT(
      {
        errno = 1234;
        const char16_t* t = GetMessageText(MessageId::Success);
        std::exit(errno == 1234 && t != nullptr && String(t) == u"Success" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MessageCatalogue, ConcurrentFirstLookupsAllSeeTheCatalogue) {
  EXPECT_EXIT(
      {
        std::atomic<int> found{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
          threads.emplace_back([&] {
            // Any thread's lookup may be the first. The others wait on the language mutex or find
            // the loaded flag set, and all eight must see the full text.
            const char16_t* t = GetMessageText(MessageId::FileOpenError);
            if (t != nullptr && String(t) == u"Error occurred while opening the file.") ++found;
          });
        for (auto& t : threads) t.join();
        std::exit(found == 8 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FormatMessage, Substitution) {
  struct Case {
    String tmpl;
    std::vector<String> args;
    String expected;
  };
  // In "{12x {0}" the first brace's digits end at 'x', so the search resumes there and finds
  // "{0}". In "{0}{1}" with arguments "{1}" and "x", the search after the first replacement starts
  // at open + 3, which is past the inserted text.
  const std::vector<Case> cases = {
      {u"Cannot move the tape from slot '{0}' to slot '{1}'.", {u"3", u"7"},
       u"Cannot move the tape from slot '3' to slot '7'."},
      {u"{1} before {0}", {u"a", u"b"}, u"b before a"},
      {u"{0} {2} {1}", {u"a", u"b"}, u"a {2} {1}"},          // the first missing index stops everything
      {u"{0}{1}", {u"{1}", u"x"}, u"{1}x"},                   // inserted text is not searched again
      {u"{a} {0} {", {u"v"}, u"{a} v {"},
      {u"{12x {0}", {u"v"}, u"{12x v"},
      {u"{00}", {u"zero"}, u"zero"},
      {u"no placeholders", {}, u"no placeholders"},
      {u"{0}", {}, u"{0}"},
      {u"{4294967296}", {u"a"}, u"a"},                       // kept in 32 bits: 2^32 is 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.tmpl));
    EXPECT_EQ(FormatMessage(c.tmpl.c_str(), c.args), c.expected);
  }
  // The single-argument overload wraps its argument in a one-element list.
  EXPECT_EQ(FormatMessage(u"Cannot open device '{0}'.", String(u"/dev/sg1")), u"Cannot open device '/dev/sg1'.");
  // The id overload looks the template up in the loaded catalogue first.
  EXPECT_EQ(FormatMessage(MessageId::CannotMoveTape, {u"3", u"7"}), u"Cannot move the tape from slot '3' to slot '7'.");
}

}  // namespace
}  // namespace Common
