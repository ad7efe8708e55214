#pragma once
// A test fixture for single commands against the virtual tape library.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnveld/rsm/scsi/include/command.h"
#include "tools/vtl/vtl.h"

namespace Scsi::Testing {

class VtlCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vtl::LoadLibrary(vtl::LibrariesDirectory() + "/small.json");
    fastTime_.emplace();
    vtl::ClearCommandLog();
  }
  void TearDown() override {
    vtl::ClearFaults();
    vtl::UnloadLibrary();
  }
  static std::shared_ptr<Device> Open(const char16_t* path) {
    DeviceIdentifier id;
    id.path = path;
    return CreateDevice(id);
  }
  // The CDB as the command holds it, its length counted.
  static std::vector<std::uint8_t> Cdb(const CommandBase& c) {
    const CommandBuffer& b = c.GetCdb();
    return std::vector<std::uint8_t>(b.bytes.begin(), b.bytes.begin() + static_cast<std::ptrdiff_t>(b.length));
  }
  // The CDBs that reached the devices since the last clear.
  static std::vector<std::vector<std::uint8_t>> SentCdbs() {
    std::vector<std::vector<std::uint8_t>> cdbs;
    for (const vtl::CommandRecord& r : vtl::CommandLog()) cdbs.push_back(r.cdb);
    return cdbs;
  }
  static std::string ErrorText(const Result& result) { return Common::Utf16ToUtf8(result.GetError().GetText()); }

  std::optional<vtl::FastTimeScope> fastTime_;
};

}  // namespace Scsi::Testing
