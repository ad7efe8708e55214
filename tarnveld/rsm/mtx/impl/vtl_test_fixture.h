#pragma once
// Changer model tests against the virtual tape library: the devices of a library, the
// commands that reached them (CDB and time-out), and the virtual clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/common/strings.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"
#include "tarnveld/rsm/scsi/include/device.h"
#include "tools/vtl/vtl.h"

namespace Mtx::Testing {

using Bytes = std::vector<std::uint8_t>;

// One command as the library saw it.
struct Sent {
  Bytes cdb;
  std::uint32_t timeoutSeconds = 0;
  bool operator==(const Sent&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Sent& sent) {
  static const char kHex[] = "0123456789ABCDEF";
  for (std::uint8_t b : sent.cdb) out << kHex[b >> 4] << kHex[b & 15] << ' ';
  return out << "@" << sent.timeoutSeconds << "s";
}

class VtlTest : public ::testing::Test {
 protected:
  // The small library: changer /dev/sg0, drives /dev/sg1 and /dev/sg2.
  void SetUp() override { Load(vtl::LibrariesDirectory() + "/small.json"); }
  void TearDown() override {
    changer_.reset();
    drive_.reset();
    vtl::ClearFaults();
    vtl::UnloadLibrary();
  }

  void Load(const std::string& path) {
    vtl::LoadLibrary(path);
    Open();
  }
  void LoadText(const std::string& json) {
    vtl::LoadLibraryText(json);
    Open();
  }

  static std::shared_ptr<Scsi::Device> Device(const char16_t* path) {
    Scsi::DeviceIdentifier id;
    id.path = path;
    return Scsi::CreateDevice(id);
  }

  // Puts the cartridge into drive 0 and lets it report its new medium, so that the
  // commands of a test are not doubled by the unit attention's retry.
  void LoadTape(const std::string& barcode) {
    vtl::LoadCartridge(0, barcode);
    Scsi::GetCommandsFactory().CreateTestUnitReady()->Execute(*drive_, 10);
    Clear();
  }

  static void Clear() {
    vtl::ClearCommandLog();
    vtl::ClearSleeps();
  }

  // The commands that reached `node` since the last clear.
  static std::vector<Sent> SentTo(const std::string& node) {
    std::vector<Sent> out;
    for (const vtl::CommandRecord& r : vtl::CommandLog())
      if (r.node == node) out.push_back({r.cdb, r.timeout_ms / 1000});
    return out;
  }
  static std::vector<std::uint8_t> Opcodes(const std::string& node) {
    std::vector<std::uint8_t> out;
    for (const Sent& s : SentTo(node)) out.push_back(s.cdb.at(0));
    return out;
  }

  static constexpr const char* kChangerNode = "/dev/sg0";
  static constexpr const char* kDriveNode = "/dev/sg1";

  std::shared_ptr<Scsi::Device> changer_;
  std::shared_ptr<Scsi::Device> drive_;

 private:
  std::optional<vtl::FastTimeScope> fastTime_;

  void Open() {
    fastTime_.emplace();
    changer_ = Device(u"/dev/sg0");
    drive_ = Device(u"/dev/sg1");
    Clear();
  }
};

}  // namespace Mtx::Testing
