/*
 * Tests the pattern matching behind the device lookup: RegexMatch on single values, MatchDevice
 * over a record's four patterns, and GetLibraryConfiguration and GetDriveConfiguration choosing a
 * record or the default. Errors are captured with Thrown and flattened with Chain. The checks
 * expect the chain to start with the configuration's message, followed by a reason carrying the
 * same code.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/configuration/impl/config_test_support.h"

namespace {

using ConfigTesting::Chain;
using ConfigTesting::Thrown;

TEST(RegexMatch, WholeValueCaseInsensitive) {
  struct Case {
    const char16_t* value;
    const char16_t* pattern;
    bool matches;
  };
  // The cases show that matching ignores case, that the pattern must cover the whole value
  // including trailing blanks, and that an empty pattern accepts even an empty value.
  const std::vector<Case> cases = {
      {u"QUANTUM", u"quantum", true},
      {u"Quantum", u"QUANTUM", true},
      {u"QUANTUM ", u"QUANTUM", false},     // trailing blank after the same letters
      {u"QUANTUM  ", u"QUANTUM *", true},   // a blank followed by a star takes them
      {u"ULTRIUM-HH8", u"HH8", false},      // only the end of the value
      {u"ULTRIUM-HH8", u"ULTRIUM", false},  // only the start of the value
      {u"ULTRIUM-HH8", u".*HH8", true},
      {u"Scalar i6", u"^Scalar ((i3-i6)|(i40-i80))", false},
      {u"Scalar i3-i6", u"^Scalar ((i3-i6)|(i40-i80))", true},
      {u"anything", u"", true},
      {u"", u"", true},
      {u"", u"a", false},
      {u"", u"a*", true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(Common::Utf16ToUtf8(String(test.value)) + " ~ " + Common::Utf16ToUtf8(String(test.pattern)));
    EXPECT_EQ(RegexMatch(test.value, test.pattern), test.matches);
  }
}

TEST(RegexMatch, MalformedPatternNamesValueAndPattern) {
  // The pattern opens a group it never closes, so compiling fails before any match is tried.
  const Common::Error error = Thrown([] { RegexMatch(u"HP", u"(Ultrium"); });
  EXPECT_EQ(error.GetCode(), 0x150009Fu);
  const std::string chain = Chain(error);
  const std::string head =
      "0x150009F Cannot match device name 'HP' against pattern '(Ultrium' from the configuration file. <- 0x150009F ";
  // rfind with position 0 only tests that the chain starts with head: the message naming HP and
  // the pattern, then the reason under the same code.
  EXPECT_EQ(chain.rfind(head, 0), 0u) << chain;
  // Anything beyond head must be the library's description, attached as the reason.
  EXPECT_GT(chain.size(), head.size()) << "the library's description is the reason";
}

// A pattern that backtracks without bound ends the lookup at once with the library's reason.
TEST(RegexMatch, PatternTooComplexToMatchFailsAtOnce) {
  const Common::Error error = Thrown([] { RegexMatch(u"VIRTUAL ", u"(.*.*.*.*.*.*.*.*)*Z"); });
  EXPECT_EQ(error.GetCode(), 0x150009Fu);
  const std::string chain = Chain(error);
  const std::string head =
      "0x150009F Cannot match device name 'VIRTUAL ' against pattern '(.*.*.*.*.*.*.*.*)*Z' from the configuration "
      "file. <- 0x150009F ";
  EXPECT_EQ(chain.rfind(head, 0), 0u) << chain;
  // The reason text comes from the regex library, which reports the complexity limit it hit.
  EXPECT_NE(chain.find("complexity"), std::string::npos) << chain;
}

// Only the four patterns are set and every other field keeps its default, so equality checks
// against this record compare those defaults as well.
LibraryConfiguration Library(const char16_t* serial, const char16_t* vendor, const char16_t* product,
                             const char16_t* revision) {
  LibraryConfiguration record;
  record.serial = serial;
  record.vendor = vendor;
  record.product = product;
  record.revision = revision;
  return record;
}

TEST(MatchDevice, EachPatternAgainstItsOwnField) {
  // The revision pattern escapes its dot, so 1x0 fails below where an unescaped dot would accept
  // it.
  const LibraryConfiguration record = Library(u"SN1.*", u"ACME", u"Loader", u"1\\.0");
  EXPECT_TRUE(MatchDevice(record, u"SN100", u"acme", u"LOADER", u"1.0"));
  EXPECT_FALSE(MatchDevice(record, u"SN200", u"ACME", u"Loader", u"1.0"));
  EXPECT_FALSE(MatchDevice(record, u"SN100", u"ACME2", u"Loader", u"1.0"));
  EXPECT_FALSE(MatchDevice(record, u"SN100", u"ACME", u"Loader X", u"1.0"));
  EXPECT_FALSE(MatchDevice(record, u"SN100", u"ACME", u"Loader", u"1x0"));
  // The fields are not interchangeable.
  EXPECT_FALSE(MatchDevice(record, u"ACME", u"SN100", u"Loader", u"1.0"));
  // A record with only a vendor fits every device of that vendor.
  EXPECT_TRUE(MatchDevice(Library(u"", u"NEC", u"", u""), u"anything", u"nec", u"LL-2B01", u"0001"));
}

TEST(GetLibraryConfiguration, FirstFittingRecordInFileOrder) {
  DevicesConfiguration configuration;
  configuration.libraries.push_back(Library(u"", u"ACME", u"Big.*", u""));
  configuration.libraries.push_back(Library(u"", u"ACME", u"", u""));
  configuration.libraries.push_back(Library(u"", u"ACME", u"Big Loader", u""));
  configuration.libraries[0].eject_before_unmount = true;
  configuration.libraries[1].inject_before_mount = true;
  // The first and third records carry distinct markers so the check shows which one was picked.
  // Big Loader fits the third record, but the first fits earlier.
  configuration.libraries[2].operations.move_media.timeout = 1;

  const LibraryConfiguration big = GetLibraryConfiguration(configuration, u"S", u"ACME", u"Big Loader", u"R");
  EXPECT_EQ(big, configuration.libraries[0]);
  // The lowercase vendor still fits because matching ignores case. Small fails the first record's
  // Big.*, so the vendor-only second record wins.
  const LibraryConfiguration small = GetLibraryConfiguration(configuration, u"S", u"acme", u"Small", u"R");
  EXPECT_EQ(small, configuration.libraries[1]);
}

TEST(GetLibraryConfiguration, NoFittingRecordGivesTheDefaultsWithTheConfigurationsOperations) {
  DevicesConfiguration configuration;
  configuration.operations.inventory.timeout = 42;  // shows where the operations come from
  LibraryConfiguration other = Library(u"", u"OTHER", u"", u"");
  other.drive_slots.push_back({1, u"X"});
  other.eject_before_unmount = true;
  // Each non-matching record carries non-default fields, which would show up in the result if any
  // of them were copied into the fallback.
  configuration.libraries.push_back(other);
  DriveConfiguration drive;
  drive.vendor = u"OTHER";
  drive.default_block_size = 512;
  drive.rewind = AsyncMode::Sync;
  configuration.drives.push_back(drive);

  LibraryConfiguration expectedLibrary;
  expectedLibrary.operations = configuration.operations;
  // The expected record is all defaults except the operations, which carry the configuration's
  // inventory timeout of 42.
  EXPECT_EQ(GetLibraryConfiguration(configuration, u"S", u"ACME", u"P", u"R"), expectedLibrary);
  DriveConfiguration expectedDrive;
  expectedDrive.operations = configuration.operations;
  EXPECT_EQ(GetDriveConfiguration(configuration, u"S", u"ACME", u"P", u"R"), expectedDrive);

  // With no records at all, the lookup returns the default record, whose operations equal the
  // defaults.
  const DevicesConfiguration empty;
  EXPECT_EQ(GetDriveConfiguration(empty, u"", u"", u"", u"").operations, empty.operations);
}

TEST(GetDriveConfiguration, DeviceIdentityInUtf8) {
  // These fields are declared in a different order from the function's arguments. The template
  // reads them by name, so the order here does not matter.
  struct Identity {
    std::string Vendor;
    std::string Product;
    std::string Revision;
    std::string SerialNumber;
  };
  DevicesConfiguration configuration;
  DriveConfiguration record;
  record.vendor = u"ACME";
  record.serial = u"S\u00C9R.*";
  record.write_cache_size = 7;
  configuration.drives.push_back(record);
  // The UTF-8 serial is converted to UTF-16 before matching, so it fits the pattern's second
  // character, which lies outside ASCII.
  EXPECT_EQ(GetDriveConfiguration(configuration, Identity{"ACME", "Tape", "0001", "S\xC3\x89R42"}).write_cache_size,
            7u);
  // The plain ASCII E does not fit that character, so no record matches and the default cache size
  // of 0 comes back.
  EXPECT_EQ(GetDriveConfiguration(configuration, Identity{"ACME", "Tape", "0001", "SER42"}).write_cache_size, 0u);
  LibraryConfiguration library;
  library.revision = u"0001";
  configuration.libraries.push_back(library);
  // The revision-only record fits because Revision is read by name; a default record would have an
  // empty revision instead.
  EXPECT_EQ(GetLibraryConfiguration(configuration, Identity{"X", "Y", "0001", "Z"}).revision, u"0001");
}

TEST(GetDriveConfiguration, MalformedPatternRaisesInsteadOfADefault) {
  DevicesConfiguration configuration;
  DriveConfiguration record;
  record.product = u"[";
  configuration.drives.push_back(record);
  // The only record's product pattern fails to compile, so the lookup throws rather than falling
  // back to the default record.
  const Common::Error error = Thrown([&] { GetDriveConfiguration(configuration, u"S", u"V", u"Tape", u"R"); });
  EXPECT_EQ(Chain(error).rfind("0x150009F Cannot match device name 'Tape' against pattern '[' from the configuration "
                               "file. <- 0x150009F ",
                               0),
            0u);
}

}  // namespace
