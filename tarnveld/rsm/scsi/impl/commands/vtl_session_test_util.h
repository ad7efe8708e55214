#pragma once
// A virtual tape library session for command tests: the small library, the virtual clock,
// and the CDBs that reached each node.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnveld/rsm/scsi/include/device.h"
#include "tools/vtl/vtl.h"

namespace Scsi {

class VtlSession : public ::testing::Test {
 protected:
  void SetUp() override { Load(vtl::LibrariesDirectory() + "/small.json"); }
  void TearDown() override {
    drive_.reset();
    changer_.reset();
    vtl::ClearFaults();
    vtl::UnloadLibrary();
  }

  void Load(const std::string& path) {
    vtl::LoadLibrary(path);
    Reset();
  }
  void LoadText(const std::string& json) {
    vtl::LoadLibraryText(json);
    Reset();
  }
  static DeviceIdentifier Id(const char16_t* path) {
    DeviceIdentifier id;
    id.path = path;
    return id;
  }
  // The CDBs sent to `node`, in order.
  static std::vector<std::vector<std::uint8_t>> Cdbs(const std::string& node) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const vtl::CommandRecord& r : vtl::CommandLog())
      if (r.node == node) out.push_back(r.cdb);
    return out;
  }
  static std::vector<vtl::CommandRecord> Log() { return vtl::CommandLog(); }

  std::shared_ptr<Device> changer_;
  std::shared_ptr<Device> drive_;

 private:
  void Reset() {
    vtl::SetFastTime(true);
    vtl::ClearSleeps();
    vtl::ClearCommandLog();
    changer_ = CreateDevice(Id(u"/dev/sg0"));
    drive_ = CreateDevice(Id(u"/dev/sg1"));
  }
};

using Bytes = std::vector<std::uint8_t>;

inline Bytes CdbOf(const CommandBuffer& cdb) { return Bytes(cdb.bytes.begin(), cdb.bytes.begin() + cdb.length); }

}  // namespace Scsi
