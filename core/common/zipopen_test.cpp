/*
 * Tests the resource archive in three ways. The first runs in this process against the archive the
 * test binary carries. The second runs copies of a probe executable as children, with zip side
 * files built in memory and placed next to them. The third uses the language component in forked
 * children, since the language is chosen once per process. The probe prints a catalogue message,
 * so its output shows which archive and which language folder served it.
 */
#include "core/common/zipopen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "core/common/language.h"
#include "core/file/zipfile.h"
#include "core/testing/catalogue.h"
#include "core/testing/run_program.h"
#include "core/testing/temp_dir.h"
#include "core/testing/zip_builder.h"

namespace Common {
namespace {

using Testing::BuildZip;
using Testing::ProgramResult;
using Testing::RunProgram;
using Testing::ZipMember;

// The cases trace the last-dot rule. "tool.x.y" loses only ".y". In "/opt/v1.2/tool" the dot lies
// before the last slash, so ".dat" is appended. "/opt/v1.2/.tool" loses ".tool" because its dot
// follows the slash, while ".tool" keeps it because a dot at index 0 is never cut.
TEST(ResourceArchive, SideFileNames) {
  struct Case {
    const char16_t* executable;
    const char16_t* side;
  } cases[] = {
      {u"/usr/bin/tool", u"/usr/bin/tool.dat"},
      {u"/usr/bin/tool.exe", u"/usr/bin/tool.dat"},
      {u"/usr/bin/tool.x.y", u"/usr/bin/tool.x.dat"},
      {u"/opt/v1.2/tool", u"/opt/v1.2/tool.dat"},
      {u"/opt/v1.2/.tool", u"/opt/v1.2/.dat"},
      {u"tool.bin", u"tool.dat"},
      {u".tool", u".tool.dat"},
      {u"./tool", u"./tool.dat"},
      {u"", u".dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.executable));
    EXPECT_EQ(Detail::ResourceSideFileName(c.executable), c.side);
  }
}

TEST(ResourceArchive, MembersOfTheOwnArchive) {
  ASSERT_NE(OpenResourceArchive(), nullptr);
  // The archive is opened once and shared, so repeated calls return the same pointer, while a null
  // executable path opens nothing.
  EXPECT_EQ(OpenResourceArchive(), OpenResourceArchive());
  EXPECT_EQ(Detail::OpenResourceArchive(nullptr), nullptr);

  std::uint32_t size = 0;
  std::unique_ptr<std::uint8_t[]> whole(ReadResourceFile("tape_devices.xml", size));
  ASSERT_NE(whole, nullptr);
  const std::string expected(reinterpret_cast<const char*>(whole.get()), size);

  // A read of more than 32 bits is clamped, not truncated to its low bits.
  std::unique_ptr<si_file> file(OpenResourceFile(u"TAPE_DEVICES.XML"));
  // The upper-case name finds the same member: OpenResourceFile only narrows each unit to its low
  // byte, and the archive's lookup accepts the other case.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Size(), size);
  std::string buffer(size + 64, '\0');
  std::uint64_t count = 0;
  // 2^32 + 10 would become 10 if cut to 32 bits. The wrapper clamps it to 0xFFFFFFFF, so the whole
  // member is read, and the next read at the end yields 0 without an error.
  file->Read(buffer.data(), (std::uint64_t{1} << 32) + 10, count);
  EXPECT_EQ(count, size);
  EXPECT_EQ(buffer.substr(0, size), expected);
  file->Read(buffer.data(), 10, count);
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(file->HasPendingError());

  // The member's failure comes through rebuilt but unchanged, and the member keeps none.
  std::unique_ptr<si_file> direct(OpenLocalizedFile(OpenResourceArchive(), "tape_devices.xml", nullptr));
  // Both a direct member and the wrapper fail to rewind. The wrapper's error must keep the
  // member's code, location and formatted text, because Translate rebuilds the flattened error
  // instead of using its own.
  direct->Rewind();
  file->Rewind();
  ASSERT_TRUE(file->HasPendingError());
  EXPECT_EQ(file->GetPendingError().GetCode(), kErrorNotSupported);
  EXPECT_STREQ(file->GetPendingError().GetHead()->location.path, "core/file/zipfile");
  EXPECT_EQ(file->GetPendingError().GetHead()->location.line, 160u);
  EXPECT_EQ(FormatErrorText(file->GetPendingError()), FormatErrorText(direct->GetPendingError()));
  EXPECT_EQ(file->Size(), 0u);  // nothing more while the error is pending

  // A missing member gives null and leaves kErrorFileEnd pending on the shared archive directory.
  EXPECT_EQ(OpenResourceFile(u"missing.txt"), nullptr);
  EXPECT_EQ(OpenResourceArchive()->GetPendingError().GetCode(), kErrorFileEnd);
  EXPECT_EQ(ReadResourceFile("missing.txt", size), nullptr);
}

// The build's catalogue with the first five units of message 542 ("Error occurred while
// opening the file.") replaced, so that each variant can be told apart.
std::string CatalogueVariant(const char16_t (&word)[6]) {
  // The word for message 542 sits at 8 + 4 × 542 = 2176 and holds the text's offset counted from
  // that word. Its first five UTF-16 units are overwritten.
  std::string image = Testing::ReadFile(Testing::BuildCataloguePath());
  std::size_t entry = 8 + 4 * 542;
  std::size_t text = entry + Testing::Get32(image, entry);
  for (int i = 0; i < 5; ++i) Testing::Put16(image, text + 2 * i, word[i]);
  return image;
}

constexpr const char* kCatalogue = "brenvik_tape_hcl_static.msg";
constexpr const char* kText = "Error occurred while opening the file.\nerrno kept\n";

// A copy of the resource probe (an executable that carries the build's archive, as the
// tool does) in a directory of its own, where side files can be put next to it.
class ResourceProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    char real[PATH_MAX];
    // The probe is resolved to an absolute path and copied into dir_/bin, so a side file
    // dir_/bin/probe.dat can be written next to it.
    ASSERT_NE(realpath(BRENVIK_RESOURCE_PROBE, real), nullptr);
    original_ = real;
    scratch_ = Testing::TempDir("probe");
    dir_ = scratch_.Path();
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(mkdir((dir_ + "/bin").c_str(), 0755), 0);
    probe_ = dir_ + "/bin/probe";
    ASSERT_TRUE(Testing::CopyFile(original_, probe_));
  }

  ProgramResult Run(std::vector<std::string> args = {}, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), probe_);
    // The child starts in "/", so the probe cannot find its files through the working directory.
    return RunProgram(args, "/", env);
  }
  void WriteSide(const std::string& bytes) { ASSERT_TRUE(Testing::WriteFile(probe_ + ".dat", bytes)); }

  Testing::TempDir scratch_;
  std::string original_, dir_, probe_;
};

TEST_F(ResourceProbe, FindsItsTextsFromAnyDirectoryAndAnyWayItIsStarted) {
  struct Case {
    const char* how;
    std::vector<std::string> argv;
    std::string directory;
    std::vector<std::string> env;
  } cases[] = {
      {"build directory, absolute path, started elsewhere", {original_}, "/", {}},
      {"copy, absolute path", {probe_}, "/", {}},
      {"relative path", {"bin/probe"}, dir_, {}},
      {"dot-slash path", {"./probe"}, dir_ + "/bin", {}},
      {"through the search path", {"probe"}, "/", {"PATH=/nonexistent:" + dir_ + "/bin"}},
  };
  // Each way of starting the probe must print the build catalogue's text with status 0. This
  // includes a PATH search whose first entry does not exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ProgramResult r = RunProgram(c.argv, c.directory, c.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kText);
  }
}

TEST_F(ResourceProbe, SideFileReplacesTheBuiltInArchive) {
  // The side file holds only the altered catalogue, compressed with method 8 (deflate), and it
  // wins over the built-in archive.
  WriteSide(BuildZip({{kCatalogue, CatalogueVariant(u"Fault"), 8}}));
  ProgramResult r = Run();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Fault occurred while opening the file.\nerrno kept\n");

  // The extension of the executable gives way to ".dat".
  ASSERT_EQ(std::rename(probe_.c_str(), (dir_ + "/bin/probe.bin").c_str()), 0);
  // probe.bin looks for probe.dat, the file just written.
  r = RunProgram({dir_ + "/bin/probe.bin"}, "/");
  EXPECT_EQ(r.out, "Fault occurred while opening the file.\nerrno kept\n");
  // Without a side file the built-in archive serves again.
  ASSERT_EQ(std::rename((probe_ + ".dat").c_str(), (dir_ + "/bin/other.dat").c_str()), 0);
  // other.dat matches no executable name, so the probe falls back to its own archive.
  r = RunProgram({dir_ + "/bin/probe.bin"}, "/");
  EXPECT_EQ(r.out, kText);
}

TEST_F(ResourceProbe, WithoutAUsableCatalogueTheProcessEnds) {
  const std::string good = Testing::ReadFile(Testing::BuildCataloguePath());
  // Each damaged image changes one word of a valid catalogue. badEntry points the entry word of
  // message 100, at 8 + 4 × 100 = 408, far past the image's end.
  std::string badSize = good;
  Testing::Put32(badSize, 0, 12);
  std::string badWord = good;
  Testing::Put32(badWord, 4, 747);
  std::string badEntry = good;
  Testing::Put32(badEntry, 8 + 4 * 100, 0x7FFFFFF0);
  struct Case {
    const char* what;
    std::string side;
  } cases[] = {
      // A side file that is no zip leaves the process without resources, although the
      // executable carries its own.
      {"side file that is no zip", "this is not a zip archive, just text"},
      {"empty side file", ""},
      {"archive without the catalogue", BuildZip({{"tape_devices.xml", "<x/>", 8}})},
      {"empty catalogue", BuildZip({{kCatalogue, "", 0}})},
      {"first word is not the size", BuildZip({{kCatalogue, badSize, 8}})},
      {"second word is not 748", BuildZip({{kCatalogue, badWord, 8}})},
      {"seven bytes", BuildZip({{kCatalogue, std::string("\x07\0\0\0\xEC\x02\0", 7), 0}})},
      {"entry outside the image", BuildZip({{kCatalogue, badEntry, 8}})},
      {"catalogue with damaged deflate data", [&] {
         // 30 is the fixed size of a zip local header and the catalogue's name is 27 bytes long,
         // so index 57 is the first compressed byte. 0xFF sets both deflate block-type bits.
         std::string zip = BuildZip({{kCatalogue, good, 8}});
         zip[30 + 27] = '\xFF';  // first data byte: a block type that does not exist
         return zip;
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteSide(c.side);
    ProgramResult r = Run();
    // Every case must end the probe with SIGABRT before it writes anything.
    EXPECT_EQ(r.signal, SIGABRT);
    EXPECT_EQ(r.out, "");  // nothing is printed
  }
}

TEST_F(ResourceProbe, MemberFailuresSeenThroughTheWrapper) {
  std::string zip = BuildZip({{kCatalogue, Testing::ReadFile(Testing::BuildCataloguePath()), 8},
                              {"good.bin", std::string(100000, 'g'), 8},
                              {"crc.bin", std::string(5000, 'c'), 8},
                              {"empty.bin", "", 0}});
  // Damage the CRC of "crc.bin" in its local header and its central record alike.
  std::size_t end = zip.size() - 22;
  // The end record is the last 22 bytes and holds the central directory's start at offset 16. Each
  // central record is 46 bytes plus its name (length at offset 28), with the CRC at 16, the local
  // header's offset at 42 and the name at 46. The local header keeps its CRC at 14. Flipping bit 8
  // in both copies keeps the headers agreeing with each other but not with the data.
  for (std::size_t p = Testing::Get32(zip, end + 16); p < end; p += 46 + zip[p + 28]) {
    if (zip.compare(p + 46, 7, "crc.bin") != 0) continue;
    std::size_t local = Testing::Get32(zip, p + 42);
    Testing::Put32(zip, p + 16, Testing::Get32(zip, p + 16) ^ 0x100);
    Testing::Put32(zip, local + 14, Testing::Get32(zip, local + 14) ^ 0x100);
  }
  WriteSide(zip);

  // The probe gets "-" and a member name, and prints what the wrapper, a direct member and
  // ReadResourceFile each obtained.
  ProgramResult r = Run({"-", "good.bin"});
  EXPECT_EQ(r.out, std::string(kText) + "wrapper: 100000 first 100000\ndirect: 100000\nwhole: 100000\n");

  r = Run({"-", "crc.bin"});
  auto wrapper = r.out.find("wrapper: error\n"), direct = r.out.find("direct: error\n"), whole = r.out.find("whole: ");
  ASSERT_NE(wrapper, std::string::npos) << r.out;
  ASSERT_NE(direct, std::string::npos) << r.out;
  // 15 and 14 are the lengths of "wrapper: error\n" and "direct: error\n", so the two substrings
  // are the error texts after each label, and they must match.
  const std::string wrapped = r.out.substr(wrapper + 15, direct - wrapper - 15);
  EXPECT_EQ(wrapped, r.out.substr(direct + 14, whole - direct - 14));
  EXPECT_NE(wrapped.find("Error 0x4000d: The file is corrupted."), std::string::npos) << wrapped;
  EXPECT_NE(wrapped.find("file: core/file/zipfile:82"), std::string::npos) << wrapped;
  // Reading exactly the member's size never reaches the comparison, which comes with the
  // read after the last byte.
  EXPECT_EQ(r.out.substr(whole), "whole: 5000\n");

  r = Run({"-", "empty.bin"});
  // An empty member opens on both paths, but ReadResourceFile returns null for a zero size. A
  // missing member gives null on all three paths.
  EXPECT_EQ(r.out, std::string(kText) + "wrapper: 0 first 0\ndirect: 0\nwhole: none\n");
  r = Run({"-", "missing.bin"});
  EXPECT_EQ(r.out, std::string(kText) + "wrapper: none\ndirect: none\nwhole: none\n");
}

// Eight threads look members up at once while a translated catalogue sends every lookup
// to its language folder first.
TEST_F(ResourceProbe, MembersAreReadFromSeveralThreadsAtOnce) {
  WriteSide(BuildZip({{kCatalogue, CatalogueVariant(u"Plain"), 8},
                      {std::string("es_ES/") + kCatalogue, CatalogueVariant(u"Espan"), 8},
                      {"good.bin", std::string(3000, 'g'), 8}}));
  // The child's LANG sends each lookup to es_ES/ first. The threads' lookups are serialised by the
  // lookup mutex in zipopen.cpp, while reads of open members overlap. On failure the message shows
  // the status and signal.
  ProgramResult r = Run({"-", "good.bin", "8"}, {"LANG=es_ES"});
  EXPECT_EQ(r.out, "Espan occurred while opening the file.\nerrno kept\nwrapper: 3000 first 3000\ndirect: 3000\n"
                   "whole: 3000\nthreads: 3200 of 3200\n")
      << "status " << r.status << " signal " << r.signal;
}

TEST_F(ResourceProbe, LanguageChoosesTheCatalogueFolder) {
  WriteSide(BuildZip({{kCatalogue, CatalogueVariant(u"Plain"), 8},
                      {std::string("zh/") + kCatalogue, CatalogueVariant(u"Zhong"), 8},
                      {std::string("es_ES/") + kCatalogue, CatalogueVariant(u"Espan"), 8},
                      {std::string("pt/") + kCatalogue, CatalogueVariant(u"Portu"), 0}}));
  // settings is the file the probe receives as its argument; none names a path that does not
  // exist.
  const std::string settings = dir_ + "/i18n";
  const std::string none = dir_ + "/no-such-file";
  // zh_TW, zh_HK, zh_MO and zh_Hant_TW reach zh/, while zh_CN gets the plain catalogue. es_MX and
  // es reach es_ES/, pt_BR reaches pt/ and pt_PT does not. Other or absent settings get the plain
  // catalogue.
  struct Case {
    const char* lang;        // null: LANG unset
    const char* file;        // contents of the settings file; null: no file
    const char* word;
  } cases[] = {
      {"zh_TW.UTF-8", nullptr, "Zhong"}, {"zh_HK", nullptr, "Zhong"},     {"zh_MO.Big5", nullptr, "Zhong"},
      {"zh_Hant_TW", nullptr, "Zhong"},  {"zh_CN.UTF-8", nullptr, "Plain"}, {"es_MX.UTF-8", nullptr, "Espan"},
      {"es", nullptr, "Espan"},          {"pt_BR.UTF-8", nullptr, "Portu"}, {"pt_PT.UTF-8", nullptr, "Plain"},
      {"en_GB.UTF-8", nullptr, "Plain"}, {"de_DE.UTF-8", nullptr, "Plain"}, {"C", nullptr, "Plain"},
      {"", nullptr, "Plain"},            {nullptr, nullptr, "Plain"},
      // The settings file is read from its sixth byte and wins over LANG.
      {"de_DE", "LANG=zh_TW.UTF-8\n", "Zhong"},
      {nullptr, "LANG=es_ES\n", "Espan"},
      {"zh_TW", "LANG=\"zh_TW.UTF-8\"\n", "Plain"},  // a quoted value matches nothing
      {"es_ES", "LANG=p", "Espan"},                   // 6 bytes or fewer: LANG decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang ? c.lang : "(unset)") + " / " + (c.file ? c.file : "(no file)"));
    if (c.file) {
      // The settings file is rewritten only for cases that have one. The others pass the
      // nonexistent path, so stale contents are never read.
      ASSERT_TRUE(Testing::WriteFile(settings, c.file));
    }
    // A bare "LANG" entry is the form used for the unset case.
    std::vector<std::string> env = {c.lang ? std::string("LANG=") + c.lang : "LANG"};
    ProgramResult r = Run({c.file ? settings : none}, env);
    EXPECT_EQ(r.out, std::string(c.word) + " occurred while opening the file.\nerrno kept\n");
  }
}

// ---- The language component in this process's children ----

TEST(Language, TagsOfSettings) {
  // zh_HK, zh_MO and zh_Hant all become zh_TW, while zh_Han is only zh. en_UK becomes en_GB, en_US
  // and es_ES lose their region, and pt_B becomes pt. A one-letter setting gives an empty tag, and
  // the quoted one keeps its first two characters.
  struct Case {
    const char* setting;
    const char* tag;
  } cases[] = {
      {"zh_TW.UTF-8", "zh_TW"}, {"zh_HK", "zh_TW"}, {"zh_MO", "zh_TW"}, {"zh_Hant", "zh_TW"}, {"zh_Han", "zh"},
      {"en_UK", "en_GB"},       {"en_GB.UTF-8", "en_GB"}, {"en_US", "en"}, {"pt_BR", "pt_BR"}, {"pt_B", "pt"},
      {"es_ES", "es"},          {"de", "de"},             {"d", ""},       {"", ""},           {"\"zh_TW\"", "\"z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(NormalizeLanguageTag(c.setting), c.tag);
  }
}

// Runs in a child: the language is chosen once per process.
void ExpectChild(const std::function<bool()>& check) {
  // EXPECT_EXIT runs check in a forked child, so setenv and the once-per-process language choice
  // stay out of this process. The child exits 0 only when check returns true.
  EXPECT_EXIT(std::exit(check() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

std::string Contents(si_file* file) {
  // Takes ownership and deletes the file. A null file reads as "(none)"; otherwise the file is
  // read in one call of its full Size.
  std::unique_ptr<si_file> owned(file);
  if (!file) return "(none)";
  std::string s(file->Size(), '\0');
  file->Read(s.data(), s.size());
  return s;
}

TEST(Language, FoldersAreTriedBeforeThePlainName) {
  ExpectChild([] {
    setenv("LANG", "zh_TW.UTF-8", 1);
    // LANG decides because the settings path points nowhere; zh_TW.UTF-8 yields the single folder
    // zh.
    Detail::SetLanguageSettingsPath("/nonexistent/i18n");
    std::unique_ptr<si_dir> dir(OpenZipArchive(Testing::MemoryFileFrom(
        BuildZip({{"a.txt", "plain a", 0}, {"zh/a.txt", "zh a", 0}, {"b.txt", "plain b", 8}, {"es_ES/b.txt", "es b", 0}}))));
    char used[8] = "xxxxxxx";
    char tiny[2] = {'x', 'x'};
    bool ok = GetLanguageCandidates().folders == std::vector<string>{"zh"};
    // used receives the folder that served the file, or "en" when the plain name did.
    ok &= Contents(OpenFirstLanguageFile(dir.get(), "a.txt", used, sizeof used)) == "zh a" && string(used) == "zh";
    ok &= Contents(OpenFirstLanguageFile(dir.get(), "b.txt", used, sizeof used)) == "plain b" && string(used) == "en";
    // A buffer too small for the language is still terminated.
    ok &= Contents(OpenFirstLanguageFile(dir.get(), "b.txt", tiny, sizeof tiny)) == "plain b" && string(tiny) == "e";
    // With size 1 only the terminator fits, so tiny[0] becomes 0.
    ok &= Contents(OpenFirstLanguageFile(dir.get(), "a.txt", tiny, 1)) == "zh a" && tiny[0] == 0;
    // With a language given, only that folder is tried: es_ES has b.txt but not a.txt. "en" maps
    // to the plain name, and an empty language opens nothing.
    ok &= Contents(OpenLocalizedFile(dir.get(), "b.txt", "es_ES")) == "es b";
    ok &= Contents(OpenLocalizedFile(dir.get(), "a.txt", "es_ES")) == "(none)";
    ok &= Contents(OpenLocalizedFile(dir.get(), "a.txt", "en")) == "plain a";
    ok &= Contents(OpenLocalizedFile(dir.get(), "a.txt", "")) == "(none)";
    ok &= Contents(OpenLocalizedFile(nullptr, "a.txt", nullptr)) == "(none)";
    // A missing name leaves kErrorFileEnd pending on the directory.
    ok &= Contents(OpenLocalizedFile(dir.get(), "c.txt", nullptr)) == "(none)" &&
          dir->GetPendingError().GetCode() == kErrorFileEnd;
    return ok;
  });
  ExpectChild([] {
    setenv("LANG", "x", 1);
    Detail::SetLanguageSettingsPath("/nonexistent/i18n");
    std::unique_ptr<si_dir> dir(OpenZipArchive(Testing::MemoryFileFrom(BuildZip({{"a", "plain", 0}, {"zh/a", "zh", 0}}))));
    char used[4] = "zzz";
    // A setting with no folder gives an empty folder list, so the plain member serves and used
    // reads "en".
    return GetLanguageCandidates().folders.empty() &&
           Contents(OpenFirstLanguageFile(dir.get(), "a", used, sizeof used)) == "plain" && string(used) == "en";
  });
}

// Points at the child's vector. Listeners append 1, 2 or 3, so the order of calls is visible.
std::vector<int>* g_calls = nullptr;
void ListenerA() { g_calls->push_back(1); }
void ListenerC() { g_calls->push_back(3); }
void ListenerB() {
  g_calls->push_back(2);
  AddLanguageListener(&ListenerC);  // lands before B
}
void Throwing() { throw 7; }

TEST(Language, ListenersAreCalledOnceAtRegistration) {
  ExpectChild([] {
    std::vector<int> calls;
    g_calls = &calls;
    LanguageCandidates& state = GetLanguageCandidates();
    auto before = state.listeners;
    // Registration calls the listener at once. The second add of ListenerA neither calls nor
    // stores it again, which gives calls 1, 2, 3 and the stored order A, C, B.
    AddLanguageListener(&ListenerA);
    AddLanguageListener(&ListenerA);
    AddLanguageListener(&ListenerB);
    bool ok = calls == std::vector<int>{1, 2, 3};
    auto order = std::vector<LanguageListener>(state.listeners.end() - 3, state.listeners.end());
    ok &= order == std::vector<LanguageListener>{&ListenerA, &ListenerC, &ListenerB};
    try {
      // The exception leaves AddLanguageListener, yet listenerDepth must be back at 0.
      AddLanguageListener(&Throwing);
      ok = false;
    } catch (int) {
    }
    ok &= state.listenerDepth == 0;
    // After removing C and Throwing, the last two entries are A and B and the list is two longer
    // than before, so Throwing is not left in it.
    RemoveLanguageListener(&ListenerC);
    RemoveLanguageListener(&Throwing);
    order = std::vector<LanguageListener>(state.listeners.end() - 2, state.listeners.end());
    ok &= order == std::vector<LanguageListener>{&ListenerA, &ListenerB};
    ok &= state.listeners.size() == before.size() + 2;
    return ok;
  });
}

}  // namespace
}  // namespace Common
