/*
 * Tests of the command-line parsing and size conversions. Parse runs ParseCommandLine on a list of
 * arguments, and Flags with FlagsOf flattens the nine switches of a result so table-driven cases
 * compare in one expectation, with operator<< printing mismatches readably. The cases cover the
 * defaults, enable/disable precedence, UTF-8 conversion of sender values, value options, refused
 * command lines, the exit on "--help", edge values of ParseSize and FormatSize, and the error from
 * Optional::Get on an empty holder.
 */
#include "tarnveld/rsm/mtx/hcl/options.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "core/common/messages.h"

namespace Hcl {
namespace {

Options Parse(std::vector<const char*> args) {
  // Puts a program name in front, so the listed arguments start at index 1 as in a real argv.
  args.insert(args.begin(), "brenvik_tape_hcl");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// The flags of a parse in one line, for readable tables.
struct Flags {
  // Every brace-initialized Flags below follows this field order.
  bool eject, inventory, move, erase, tapeAttributes, pause, checkAll, silent, sendReport;
  // The defaulted comparison lets EXPECT_EQ compare whole parses; operator<< below prints each
  // field when they differ.
  bool operator==(const Flags&) const = default;
};

Flags FlagsOf(const Options& o) {
  // Get throws on an empty holder, as OptionalTest shows, so a parse that leaves either part empty
  // fails here.
  const ChangerTests& c = o.templateTests.changerTests.Get();
  const DriveTests& d = o.templateTests.driveTests.Get();
  // No switch changes inquiry, so it stays out of Flags and is checked on every call instead.
  EXPECT_TRUE(c.inquiry);
  return {o.templateTests.eject,  c.inventory,   c.move,           d.erase, d.tapeAttributes, o.GetPause(),
          o.GetCheckAllDevices(), o.GetSilent(), o.GetSendReport()};
}

std::ostream& operator<<(std::ostream& os, const Flags& f) {
  return os << "eject " << f.eject << " inventory " << f.inventory << " move " << f.move << " erase " << f.erase
            << " attributes " << f.tapeAttributes << " pause " << f.pause << " checkAll " << f.checkAll << " silent "
            << f.silent << " report " << f.sendReport;
}

TEST(OptionsTest, NoArgumentsGiveTheDefaults) {
  const Options o = Parse({"positional", "-silent"});  // without "--" they are ignored
  EXPECT_EQ(FlagsOf(o), (Flags{true, true, true, false, true, true, false, false, true}));
  // 5 * 2^30: the help default "5G" read back through ParseSize.
  EXPECT_EQ(o.GetTemplate().driveTests.Get().dataSize, 5368709120u);
  EXPECT_EQ(o.GetTemplate().changerTests.Get().changer, Scsi::DeviceIdentifier{});
  EXPECT_TRUE(o.GetTemplate().driveIds.empty());
  EXPECT_EQ(o.GetMtxConfigurationPath(), u"");
  EXPECT_EQ(o.GetSenderName(), "");
  EXPECT_EQ(o.GetSenderEmail(), "");
}

TEST(OptionsTest, FlagsAndEnableDisablePrecedence) {
  // The defaults from NoArgumentsGiveTheDefaults; each case changes only the fields its switches
  // touch.
  const Flags d{true, true, true, false, true, true, false, false, true};
  // Takes the Flags by value, so d itself never changes.
  auto with = [](Flags f, auto change) {
    change(f);
    return f;
  };
  // For each enable/disable pair, both argument orders are expected to give the enable value,
  // since "enable-" is looked up first.
  const struct {
    std::vector<const char*> args;
    Flags expected;
  } cases[] = {
      {{"--disable-pause"}, with(d, [](Flags& f) { f.pause = false; })},
      {{"--check-all-devices"}, with(d, [](Flags& f) { f.checkAll = true; })},
      {{"--silent"}, with(d, [](Flags& f) { f.silent = true; })},
      {{"--disable-report"}, with(d, [](Flags& f) { f.sendReport = false; })},
      {{"--enable-erase"}, with(d, [](Flags& f) { f.erase = true; })},
      {{"--disable-erase"}, d},
      {{"--disable-erase", "--enable-erase"}, with(d, [](Flags& f) { f.erase = true; })},
      {{"--disable-tape-attributes"}, with(d, [](Flags& f) { f.tapeAttributes = false; })},
      {{"--enable-tape-attributes"}, d},
      {{"--disable-tape-attributes", "--enable-tape-attributes"}, d},
      {{"--disable-inventory"}, with(d, [](Flags& f) { f.inventory = false; })},
      {{"--enable-inventory", "--disable-inventory"}, d},
      {{"--disable-move"}, with(d, [](Flags& f) { f.move = false; })},
      {{"--enable-move", "--disable-move"}, d},
      {{"--disable-move", "--enable-move"}, d},
      {{"--disable-eject"}, with(d, [](Flags& f) { f.eject = false; })},
      {{"--disable-eject", "--enable-eject"}, d},
      {{"--silent", "--disable-report", "--disable-pause", "--disable-move", "--disable-inventory", "--disable-eject",
        "--disable-tape-attributes", "--enable-erase", "--check-all-devices"},
       Flags{false, false, false, true, false, false, true, true, false}},
  };
  for (const auto& c : cases) {
    // Several cases share their first argument, so the argument count tells them apart in the
    // failure output.
    SCOPED_TRACE(testing::Message() << c.args.front() << " (" << c.args.size() << " arguments)");
    EXPECT_EQ(FlagsOf(Parse(c.args)), c.expected);
  }
}

// The sender's name and e-mail are UTF-8 whatever bytes the command line held: invalid
// sequences, encoded surrogates without their pair among them, become U+FFFD.
TEST(OptionsTest, SenderValuesBecomeUtf8) {
  // The UTF-8 bytes of U+FFFD.
  const std::string kReplacement = "\xef\xbf\xbd";
  // A Latin-1 byte is not valid UTF-8, and an encoded pair is expected back as one four-byte
  // sequence.
  const struct {
    const char* what;
    std::string value;
    std::string expected;
  } cases[] = {
      {"UTF-8", "J\xc3\xbcrgen", "J\xc3\xbcrgen"},
      {"Latin-1", "J\xfcrgen", "J" + kReplacement + "rgen"},
      {"an encoded surrogate alone", "a\xed\xa1\xa1z", "a" + kReplacement + "z"},
      {"an encoded low surrogate before a high one", "\xed\xb0\x80\xed\xa0\x80", kReplacement + kReplacement},
      {"an encoded surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "--sender-name=" + c.value;
    // The same value with an ASCII suffix shows that the second option goes through the same
    // conversion and that the conversion leaves what follows intact.
    const std::string email = "--sender-email=" + c.value + "@example.org";
    const Options o = Parse({name.c_str(), email.c_str()});
    EXPECT_EQ(o.GetSenderName(), c.expected);
    EXPECT_EQ(o.GetSenderEmail(), c.expected + "@example.org");
  }
}

TEST(OptionsTest, ValueOptions) {
  // The configuration path is given twice, and its second value contains "=", to check both
  // last-wins and splitting at the first separator.
  const Options o = Parse({"--mtx-configuration=first.xml", "--mtx-configuration=/etc/b=c.xml",
                           "--sender-name=J\xc3\xb6rg", "--sender-email=a@b.example", "--data-size=2M"});
  EXPECT_EQ(o.GetMtxConfigurationPath(), u"/etc/b=c.xml");  // the last one, split at the first "="
  EXPECT_EQ(o.GetSenderName(), "J\xc3\xb6rg");
  EXPECT_EQ(o.GetSenderEmail(), "a@b.example");
  // 2M is 2 * 2^20 = 2097152.
  EXPECT_EQ(o.GetTemplate().driveTests.Get().dataSize, 2097152u);

  // An empty value keeps the default, "0x10" goes through the hexadecimal prefix, and 0 is kept as
  // the value that disables the read/write test.
  const struct {
    const char* arg;
    std::uint64_t size;
  } sizes[] = {{"--data-size=0", 0},
               {"--data-size=", 5368709120u},
               {"--data-size=0x10", 16},
               {"--data-size=128k", 131072},
               {"--data-size=1T", 1099511627776u}};
  for (const auto& c : sizes) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(Parse({c.arg}).GetTemplate().driveTests.Get().dataSize, c.size);
  }
}

TEST(OptionsTest, ABadCommandLineFails) {
  // Every entry must throw Common::Error with code 0xA; none may reach the "--help" exit.
  const std::vector<std::vector<const char*>> cases = {
      {"--bogus"},
      {"--Silent"},
      {"--silent=1"},           // a flag with a value
      {"--data-size"},          // a value option without "="
      {"--help", "--unknown"},  // parsing comes before the help
      // A size that is none would read or write 2^64 - 1 bytes: refused.
      {"--data-size=1.5G"},
      {"--data-size=5GB"},
      {"--data-size=10 G"},
      {"--data-size=-1"},
      {"--data-size=-2G"},
      {"--data-size=9999999T"},
      {"--data-size=99999999999999999999"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    // Only Common::Error is caught, so any other exception fails the test; ADD_FAILURE flags a
    // command line that was accepted.
    try {
      Parse(args);
      ADD_FAILURE() << "accepted";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), 0xAu);
      EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()), "Failed to parse command line.");
    }
  }
}

TEST(OptionsDeathTest, HelpEndsTheProcessWithStatusZero) {
  // The bad size after "--help" is never parsed because the process exits first; the empty pattern
  // accepts any output.
  EXPECT_EXIT(Parse({"--silent", "--help", "--data-size=bad"}), testing::ExitedWithCode(0), "");
}

TEST(SizeTest, ParseSize) {
  const std::int64_t no = -1;
  // "0x1fffffffffffffk" is the largest k value that fits, since (2^63 - 1) / 1024 = 2^53 - 1; one
  // more is refused.
  const struct {
    const char* text;
    std::int64_t value;
  } cases[] = {
      {"5G", 5368709120},
      {"128k", 131072},
      {"128K", 131072},
      {"3m", 3145728},
      {"3M", 3145728},
      {"2g", 2147483648},
      {"1t", 1099511627776},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"0", 0},
      {" 42", 42},
      {"+7", 7},
      {"k", 0},  // no digits: the letter alone is 0
      {"", no},
      {"10 G", no},
      {"5GB", no},
      {"1.5G", no},
      {"08", no},
      {"0x", no},
      {"12 ", no},
      {"abc", no},
      {"-1", no},
      {"-2k", no},
      {" -5", no},  // negative numbers are refused
      {"9223372036854775807", 9223372036854775807},
      {"9223372036854775808", no},
      {"8388607T", 8388607LL << 40},
      {"8388608T", no},
      {"9999999T", no},
      {"0x1fffffffffffffk", 0x1fffffffffffffLL << 10},
      {"0x20000000000000k", no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseSize(c.text), c.value);
  }
  // strtoll stops at the NUL, but the end is measured by size(), so the NUL reaches the suffix
  // switch and is refused.
  EXPECT_EQ(ParseSize(std::string("5\0G", 3)), no);
}

TEST(SizeTest, FormatSize) {
  // (2^50 - 2^39) stays just under 2^50, so unit 4 applies and (2^50 - 2^39) / 2^40 = 1023.5
  // prints "1023.5T"; 2^50 itself is printed in digits.
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {5368709120u, "5G"},
      {5368709119u, "5G"},
      {131072, "128k"},
      {1536, "1.5k"},
      {1000, "1000"},
      {1023, "1023"},
      {1024, "1k"},
      {0, "0"},
      {1, "1"},
      {2097152, "2M"},
      {1099511627776u, "1T"},
      {(1ULL << 50) - (1ULL << 39), "1023.5T"},
      {1ULL << 50, "1125899906842624"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatSize(c.bytes), c.text);
  }
}

TEST(OptionalTest, GetOnAnEmptyHolderThrows) {
  Optional<DriveTests> empty;
  EXPECT_TRUE(empty.IsEmpty());
  try {
    empty.Get();
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0xAC0001u);
    EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()), "The optional value is null.");
    // Pins the recorded function and source line of the throw in the Optional header, so editing
    // that header above the throw changes this expectation.
    EXPECT_EQ(error.GetHead()->location.line, 185u);
    EXPECT_STREQ(error.GetHead()->location.function, "Get");
  }
  // A held value is returned unchanged by Get.
  const Optional<std::uint32_t> held(7);
  EXPECT_FALSE(held.IsEmpty());
  EXPECT_EQ(held.Get(), 7u);
}

}  // namespace
}  // namespace Hcl
