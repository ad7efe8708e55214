#pragma once
// A virtual tape library session for command tests: the small library, the virtual clock,
// and the CDBs that reached each node.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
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
  std::optional<vtl::FastTimeScope> fastTime_;

  void Reset() {
    fastTime_.emplace();
    vtl::ClearSleeps();
    vtl::ClearCommandLog();
    changer_ = CreateDevice(Id(u"/dev/sg0"));
    drive_ = CreateDevice(Id(u"/dev/sg1"));
  }
};

using Bytes = std::vector<std::uint8_t>;

// A device that answers every request with the next scripted reply (the last one again when
// the script is used up) and no sense data, recording the CDBs it was sent.
class ScriptedDevice : public Device {
 public:
  explicit ScriptedDevice(std::vector<Bytes> replies) : replies_(std::move(replies)) {}
  DeviceIdentifier GetIdentifier() const override {
    DeviceIdentifier id;
    id.path = u"/dev/scripted";
    return id;
  }
  std::unique_ptr<DeviceRequest> CreateRequest(dword, const CommandBuffer& cdb, CommandBuffer& data) override {
    cdbs.emplace_back(cdb.bytes.begin(), cdb.bytes.begin() + cdb.length);
    if (onRequest) onRequest(cdbs.size());
    lengths.push_back(data.length);
    const Bytes& reply = replies_[std::min(next_++, replies_.size() - 1)];
    return std::make_unique<Request>(reply, data);
  }
  bool RefusesVolumeTags() const override { return refusesVolumeTags_; }
  void SetRefusesVolumeTags() override { refusesVolumeTags_ = true; }

  std::vector<Bytes> cdbs;
  std::vector<std::uint64_t> lengths;
  std::function<void(std::size_t)> onRequest;  // called with the number of requests so far

 private:
  class Request : public DeviceRequest {
   public:
    Request(const Bytes& reply, CommandBuffer& data) : reply_(reply), data_(data) {}
    SENSE_DATA Process(dword) override {
      const std::size_t n = std::min<std::size_t>(reply_.size(), data_.length);
      std::copy(reply_.begin(), reply_.begin() + n, data_.bytes.begin());
      return SENSE_DATA{};
    }
    void Cancel() override {}

   private:
    const Bytes& reply_;
    CommandBuffer& data_;
  };
  std::vector<Bytes> replies_;
  std::size_t next_ = 0;
  bool refusesVolumeTags_ = false;
};

inline Bytes CdbOf(const CommandBuffer& cdb) { return Bytes(cdb.bytes.begin(), cdb.bytes.begin() + cdb.length); }

}  // namespace Scsi
