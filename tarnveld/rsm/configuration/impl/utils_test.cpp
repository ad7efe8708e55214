/*
 * Tests the configuration folder helpers and the opening checks. Covered here are the
 * application-data path and its trailing separator, the creation of missing folder levels with
 * mode 0755 whatever the umask, and the rule that only regular files are opened. Also covered are
 * the choice between a given path, the folder file and the built-in file, and how GetError and
 * ThrowIfError take errors out of objects. Fixture tests work below root_, the application-data
 * root of ConfigTesting::AppDataFolder. Expected chains list an error and then its reasons,
 * separated by " <- ".
 */
#include "tarnveld/rsm/configuration/impl/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/file/unix/posixsp.h"
#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/common/include/convert.h"
#include "tarnveld/rsm/configuration/impl/config_test_support.h"

namespace {

using ConfigTesting::Chain;
using ConfigTesting::Thrown;

// Masks with 07777 so only the permission bits remain and compare directly with 0755 or 0700. A
// failed stat is reported with the path and gives 0, because st starts zeroed.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st = {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Makes one read of at most 4096 bytes and trims the buffer to the count actually read, which is
// enough for the short documents these tests write.
std::string ReadAll(si_file& file) {
  std::string bytes(4096, '\0');
  std::uint64_t count = 0;
  file.Read(bytes.data(), bytes.size(), count);
  bytes.resize(count);
  return bytes;
}

// Without the fixture no root is overridden, so the path is the system's own machine folder.
TEST(GetAppDataPath, MachineFolderOfThisSystem) { EXPECT_EQ(GetAppDataPath(), u"/var/lib/Brenvik/Orvistel/QUIL"); }

class ConfigFolder : public ConfigTesting::AppDataFolder {};

TEST_F(ConfigFolder, PathBelowTheApplicationDataFolder) {
  // The configuration path is the root followed by three fixed levels.
  EXPECT_EQ(GetAppDataPath(), Common::Utf8ToUtf16(root_.string()) + u"/Brenvik/Orvistel/QUIL");
  // A root given with a trailing separator gives no doubled separator.
  Rsm::SetApplicationDataRootForTesting(Common::Utf8ToUtf16(root_.string() + "/"));
  EXPECT_EQ(GetAppDataPath(), Common::Utf8ToUtf16(root_.string()) + u"/Brenvik/Orvistel/QUIL");
}

// The failure surfaces as 0x150008A with the opening error 0x40007 as its reason. Both public
// openers report it: OpenConfigurationFile throws, and OpenDevicesConfigurationFile returns null.
TEST_F(ConfigFolder, ApplicationDataFolderThatCannotBeOpened) {
  // A path that has no native form opens no folder.
  Rsm::SetApplicationDataRootForTesting(String(u"/tmp/\xD800"));
  EXPECT_EQ(Chain(Thrown([] { GetAppDataPath(); })),
            "0x150008A Failed to open the application data folder. <- 0x40007 Error occurred while opening the file.");
  EXPECT_EQ(Thrown([] { Rsm::OpenConfigurationFile(u"ops.xml"); }).GetCode(), 0x150008Au);
  EXPECT_EQ(Rsm::OpenDevicesConfigurationFile(), nullptr);
}

// With umask 077 an ordinary mkdir at 0755 would give 0700. The expected 0755 on every new level
// shows the mode is set after creation, while the level made beforehand keeps its 0700. The umask
// is restored right after the call so later tests are not affected.
TEST_F(ConfigFolder, MissingLevelsAreCreated0755WhateverTheUmask) {
  // An existing level keeps its own mode.
  std::filesystem::create_directory(root_ / "Brenvik");
  ASSERT_EQ(::chmod((root_ / "Brenvik").c_str(), 0700), 0);
  const mode_t saved = ::umask(077);
  std::unique_ptr<rio_dir> folder = OpenConfigurationFolder();
  ::umask(saved);
  ASSERT_NE(folder, nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(ConfigurationFolder()));
  // Opening creates only folders, never a file inside them.
  EXPECT_TRUE(std::filesystem::is_empty(ConfigurationFolder()));
  EXPECT_EQ(ModeOf(root_ / "Brenvik"), 0700u);
  EXPECT_EQ(ModeOf(root_ / "Brenvik" / "Orvistel"), 0755u);
  EXPECT_EQ(ModeOf(root_ / "Brenvik" / "Orvistel" / "QUIL"), 0755u);
  EXPECT_EQ(ModeOf(ConfigurationFolder()), 0755u);
  EXPECT_EQ(ModeOf(root_), 0700u) << "the application-data folder itself is left alone";

  // A second opening changes nothing.
  ASSERT_EQ(::chmod(ConfigurationFolder().c_str(), 0750), 0);
  // The 0750 set by hand survives a second opening, so existing levels are not changed again.
  ASSERT_NE(OpenConfigurationFolder(), nullptr);
  EXPECT_EQ(ModeOf(ConfigurationFolder()), 0750u);
}

TEST_F(ConfigFolder, FolderThatCannotBeMadeFailsTheOpeningOfAFile) {
  // A regular file sits where the first level must be, so the folder cannot be made. The devices
  // opener gives null, and the general opener throws some failure, which is all this test checks.
  ConfigTesting::WriteFile(root_ / "Brenvik", "a file where a folder should be");
  EXPECT_EQ(Rsm::OpenDevicesConfigurationFile(), nullptr);
  const Common::Error error = Thrown([] { Rsm::OpenConfigurationFile(u"ops.xml"); });
  EXPECT_TRUE(error.Failed());
}

// The devices file is optional: its absence gives null without an error. OpenConfigurationFile of
// the same name throws, and rfind(..., 0) == 0 tests that the chain starts with 0x40011.
TEST_F(ConfigFolder, OpensTheDevicesFileOrNothing) {
  EXPECT_EQ(Rsm::OpenDevicesConfigurationFile(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(ConfigurationFolder())) << "the lookup leaves the folder behind";
  const Common::Error missing = Thrown([] { Rsm::OpenConfigurationFile(u"tape_devices.xml"); });
  EXPECT_EQ(Chain(missing).rfind("0x40011 The specified file does not exist.", 0), 0u) << Chain(missing);

  WriteConfigurationFile("tape_devices.xml", "<quil_devices/>");
  std::unique_ptr<si_file> file = Rsm::OpenDevicesConfigurationFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(ReadAll(*file), "<quil_devices/>");
}

TEST_F(ConfigFolder, OpensRegularFilesOnly) {
  // A folder carrying the file's name is not opened. The chain is the bare 0x40007, with no
  // not-found reason.
  std::filesystem::create_directories(ConfigurationFolder() / "tape_devices.xml");
  EXPECT_EQ(Rsm::OpenDevicesConfigurationFile(), nullptr);
  EXPECT_EQ(Chain(Thrown([] { Rsm::OpenConfigurationFile(u"tape_devices.xml"); })),
            "0x40007 Error occurred while opening the file.");
}

// The configuration sources: the given path, the configuration folder, the built-in file.
class ConfigurationSources : public ConfigTesting::AppDataFolder {
 protected:
  // One library whose only attribute is vendor, which is enough to tell which source was loaded.
  static std::string Library(const std::string& vendor) {
    return "<quil_devices><library vendor=\"" + vendor + "\"/></quil_devices>";
  }
  // Loads through the source selection and reports the first library's vendor, or "(none)" when
  // the loaded document has no library.
  static String VendorOfFirstLibrary(const String& path) {
    const DevicesConfiguration configuration = Rsm::LoadDevicesConfiguration(path);
    return configuration.libraries.empty() ? String(u"(none)") : configuration.libraries[0].vendor;
  }
};

// The tests here show the order of sources. An option path that opens beats the folder file. A
// missing or empty path falls back to the folder file. With the folder file removed, the built-in
// file is loaded. The option path still wins after that.
TEST_F(ConfigurationSources, FirstSourceThatOpensWins) {
  const std::filesystem::path option = root_ / "option.xml";
  ConfigTesting::WriteFile(option, Library("OPTION"));
  WriteConfigurationFile("tape_devices.xml", Library("FOLDER"));
  const String optionPath = Common::Utf8ToUtf16(option.string());

  EXPECT_EQ(VendorOfFirstLibrary(optionPath), u"OPTION");
  // A path that does not open is passed over silently.
  EXPECT_EQ(VendorOfFirstLibrary(Common::Utf8ToUtf16((root_ / "missing.xml").string())), u"FOLDER");
  EXPECT_EQ(VendorOfFirstLibrary(String()), u"FOLDER");
  std::filesystem::remove(ConfigurationFolder() / "tape_devices.xml");
  EXPECT_EQ(VendorOfFirstLibrary(String()), u"QUANTUM") << "the built-in file";
  EXPECT_EQ(VendorOfFirstLibrary(optionPath), u"OPTION");
}

TEST_F(ConfigurationSources, RelativePathIsTakenFromTheCurrentDirectory) {
  // OpenCurrentDir hands the folder back through an out-parameter, and holder takes ownership of
  // it.
  posix_dir* current = nullptr;
  posix_dir::OpenCurrentDir(&current);
  std::unique_ptr<posix_dir> holder(current);
  ASSERT_NE(holder, nullptr);
  const std::filesystem::path cwd(holder->NativePath());
  // The process id in the name keeps parallel runs apart. Only the bare file name is passed, so it
  // must be resolved against the current directory.
  const std::filesystem::path name = cwd / ("config_source_" + std::to_string(::getpid()) + ".xml");
  const std::string relative = name.filename().string();
  ConfigTesting::WriteFile(name, Library("RELATIVE"));
  EXPECT_EQ(VendorOfFirstLibrary(Common::Utf8ToUtf16(relative)), u"RELATIVE");
  std::filesystem::remove(name);
}

TEST_F(ConfigurationSources, LoadErrorsOfTheChosenSourceAreNotCaught) {
  // A version other than "1" makes the chosen folder file fail. The error reaches the caller
  // instead of making the loader fall back to the built-in file.
  WriteConfigurationFile("tape_devices.xml", "<quil_devices version=\"2\"/>");
  EXPECT_EQ(Chain(Thrown([] { Rsm::LoadDevicesConfiguration(String()); })),
            "0x15003EB Invalid XML tag '/quil_devices'. <- 0x15003EA INVALID_CONFIGURATION_FILE_VERSION");
}

TEST(OpeningErrors, GetErrorAndThrowIfError) {
  // Without an object, GetError gives 0x40007 on its own. ThrowIfError without an object and with
  // a creator holding no error throws that same error.
  EXPECT_EQ(Chain(GetError(nullptr)), "0x40007 Error occurred while opening the file.");

  std::unique_ptr<Common::MemoryFile> creator(Common::MemoryFile::Create());
  EXPECT_EQ(Chain(Thrown([&] { ThrowIfError(nullptr, *creator); })), "0x40007 Error occurred while opening the file.");

  const Common::Error creatorError(Common::kErrorFileNotFound, Common::MessageId::FileNotFound, {0, "c", "f", 1});
  creator->SetPendingError(creatorError);
  // Without an object the creator's pending error is thrown, and it is taken out of the creator.
  EXPECT_EQ(Chain(Thrown([&] { ThrowIfError(nullptr, *creator); })), "0x40011 The specified file does not exist.");
  EXPECT_FALSE(creator->HasPendingError()) << "the error is taken out of its object";

  // Both hold an error: the object's own one is used (and an assertion is reported).
  std::unique_ptr<Common::MemoryFile> object(Common::MemoryFile::Create());
  object->SetPendingError(Common::Error(Common::kErrorFileRead, Common::MessageId::FileReadError, {0, "o", "f", 1}));
  creator->SetPendingError(creatorError);
  EXPECT_EQ(Chain(Thrown([&] { ThrowIfError(object.get(), *creator); })),
            "0x40001 Error occurred while reading the file.");
  EXPECT_FALSE(object->HasPendingError());

  // An object without error: nothing is thrown.
  ThrowIfError(object.get(), *object);
  // The object is passed as its own creator. With nothing pending, ThrowIfError returns and
  // GetError gives a non-failed error.
  EXPECT_FALSE(GetError(object.get()).Failed());
}

TEST(Conversions, Utf8AndUtf16) {
  // A null pointer gives an empty string. The two-byte UTF-8 sequence maps to one UTF-16 unit and
  // back again.
  EXPECT_EQ(Common::ToUtf16String(nullptr), u"");
  EXPECT_EQ(Common::ToUtf16String("S\xC3\x89R"), u"S\u00C9R");
  EXPECT_EQ(Common::ToUtf8String(u"S\u00C9R"), "S\xC3\x89R");
  EXPECT_EQ(Common::ToUtf8String(String(u"ab\0cd", 5)), "ab") << "stops at an embedded NUL";
}

}  // namespace
