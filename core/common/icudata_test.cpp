#include "core/common/icudata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/common/zipopen.h"
#include "core/file/unix/native_path.h"

namespace {

using Common::IcuDataHook;
using Common::IcuDataMemory;
using Common::IcuDataUnmap;

// Members of a pretend archive, by name and size; every read is recorded.
std::map<std::string, std::uint32_t> g_members;
std::vector<std::string> g_reads;

std::uint8_t* ReadMember(const char* name, std::uint32_t& size) {
  g_reads.push_back(name);
  auto it = g_members.find(name);
  if (it == g_members.end()) return nullptr;
  size = it->second;
  auto* bytes = new std::uint8_t[size];
  std::memset(bytes, 0xA5, size);
  return bytes;
}

class IcuData : public testing::Test {
 protected:
  void SetUp() override {
    g_members = {{"coll_root.res", 100}, {"icudt38l.dat", 4096}, {"a_b_c.icu", 24}, {"small.res", 23}};
    g_reads.clear();
    Common::Detail::SetIcuMemberReaderForTest(ReadMember);
  }
  void TearDown() override { Common::Detail::SetIcuMemberReaderForTest(nullptr); }
};

TEST_F(IcuData, PathsMapToFlatMemberNames) {
  struct Case {
    const char* path;
    const char* member;  // the member read, null when none may be read
    int result;
    std::int32_t length;
  };
  const Case cases[] = {
      {nullptr, nullptr, 0, 0},
      {"./icudt38l/coll/root.res", "coll_root.res", 1, 100},
      {"./icudt38l/a/b/c.icu", "a_b_c.icu", 1, 24},
      {"./icudt38l/small.res", "small.res", 0, 0},
      {"./icudt38l/missing.res", "missing.res", 0, 0},
      {"./icudt38l.dat", "icudt38l.dat", 1, 4096},
      {"./icudt38l.dat.old", nullptr, 0, 0},
      {"icudt38l.dat", nullptr, 0, 0},
      {"icudt38l/coll/root.res", nullptr, 0, 0},
      {"./icudt72l/coll/root.res", nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "<null>");
    g_reads.clear();
    IcuDataMemory memory;
    EXPECT_EQ(IcuDataHook(&memory, c.path), c.result);
    EXPECT_EQ(g_reads, c.member ? std::vector<std::string>{c.member} : std::vector<std::string>{});
    EXPECT_EQ(memory.length, c.length);
    if (c.result == 1) {
      ASSERT_NE(memory.map, nullptr);
      EXPECT_EQ(memory.header, memory.map);
      EXPECT_EQ(memory.mapAddress, memory.map);
      EXPECT_EQ(static_cast<const std::uint8_t*>(memory.header)[c.length - 1], 0xA5);
      IcuDataUnmap(&memory);
    }
    // Released or never filled: the record is clear.
    EXPECT_EQ(memory.header, nullptr);
    EXPECT_EQ(memory.mapAddress, nullptr);
    EXPECT_EQ(memory.map, nullptr);
    EXPECT_EQ(memory.length, 0);
  }
}

TEST_F(IcuData, UnmapLeavesRecordWithoutMappingAlone) {
  int marker = 0;
  IcuDataMemory memory;
  memory.header = &marker;
  memory.length = 7;
  IcuDataUnmap(&memory);
  EXPECT_EQ(memory.header, &marker);
  EXPECT_EQ(memory.length, 7);
  IcuDataUnmap(nullptr);
}

TEST(IcuDataArchive, ServesArchiveMembersAndNoIcuData) {
  // The real archive: its catalogue is a member like any other, ICU tables are absent.
  std::uint32_t size = 0;
  std::uint8_t* direct = Common::ReadResourceFile("brenvik_tape_hcl_static.msg", size);
  ASSERT_NE(direct, nullptr);
  IcuDataMemory memory;
  ASSERT_EQ(IcuDataHook(&memory, "./icudt38l/brenvik_tape_hcl_static.msg"), 1);
  ASSERT_EQ(memory.length, static_cast<std::int32_t>(size));
  EXPECT_EQ(std::memcmp(memory.header, direct, size), 0);
  delete[] direct;
  IcuDataUnmap(&memory);
  EXPECT_EQ(IcuDataHook(&memory, "./icudt38l/cnvalias.icu"), 0);
  EXPECT_EQ(IcuDataHook(&memory, "./icudt38l.dat"), 0);
}

// A package that ICU refuses changes nothing: the codec still converts with the system's
// ICU data, and the archive is asked once per process. Run in a fresh process so that
// no converter exists yet.
int RunInstallInFreshProcess() {
  g_members = {{"icudt38l.dat", 4096}};
  Common::Detail::SetIcuMemberReaderForTest(ReadMember);
  const std::string bytes = EncodeNativePath(u"gr\u00FC\u00DFe");
  Common::InstallIcuData();
  const String back = DecodeNativePath("\xC3\xA9t\xC3\xA9");
  const bool ok = bytes == "gr\xC3\xBC\xC3\x9F" "e" && back == u"\u00E9t\u00E9" &&
                  g_reads == std::vector<std::string>{"icudt38l.dat"};
  return ok ? 0 : 1;
}

TEST(IcuDataInstall, RefusedPackageKeepsSystemData) {
  EXPECT_EXIT(std::exit(RunInstallInFreshProcess()), testing::ExitedWithCode(0), "");
}

}  // namespace
