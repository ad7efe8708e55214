// Device discovery on Linux: probes the device nodes in order and asks each for INQUIRY.
#include <sys/stat.h>

#include <string>

#include "tarnveld/rsm/scsi/include/commands/inquiry.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"
#include "tarnveld/rsm/scsi/include/computer.h"

namespace Scsi {

namespace {

// The device-node prefix.
const std::string kDevicePrefix = "/dev/";

constexpr std::uint32_t kAnyType = 32;
constexpr std::uint32_t kMediumChangerType = 8;
constexpr dword kInquiryTimeoutSeconds = 300;

DeviceIdentifier MakeIdentifier(const std::string& path) {
  DeviceIdentifier id;
  id.path = Common::Utf8ToUtf16(path);
  return id;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Whether the node answers INQUIRY without sense data and with a matching device type.
bool Answers(const DeviceIdentifier& id, std::uint32_t typeFilter) {
  try {
    auto inquiry = GetCommandsFactory().CreateInquiry();
    Result::AutoPtr result;
    {
      auto device = CreateDevice(id);  // not through the cache: released (closed) right away
      result = inquiry->Execute(*device, kInquiryTimeoutSeconds);
    }
    if (result->HasSense()) return false;
    return typeFilter == kAnyType || inquiry->GetInquiryData().deviceType == typeFilter;
  } catch (const Common::Error&) {
    return false;
  }
}

void Probe(const char* name, std::uint32_t typeFilter, std::vector<DeviceIdentifier>& out) {
  out.clear();
  for (unsigned n = 0;; ++n) {
    const std::string path = kDevicePrefix + name + std::to_string(n);
    if (!Exists(path)) return;
    DeviceIdentifier id = MakeIdentifier(path);
    if (Answers(id, typeFilter)) out.push_back(id);
  }
}

class ComputerImplLinux : public ComputerBase {
 public:
  void EnumerateTapeDrives(std::vector<DeviceIdentifier>& out) override { Probe("st", kAnyType, out); }
  void EnumerateChangers(std::vector<DeviceIdentifier>& out) override { Probe("sg", kMediumChangerType, out); }

  void EnumerateDisks(std::vector<DeviceIdentifier>& out) override {
    out.clear();
    for (char letter = 'a'; letter <= 'z'; ++letter) {
      const std::string path = kDevicePrefix + "sd" + letter;
      if (!Exists(path)) return;
      out.push_back(MakeIdentifier(path));
    }
  }

  void EnumerateOtherDevices(std::vector<DeviceIdentifier>& out) override { out.clear(); }
};

}  // namespace

ComputerBase::ComputerBase() : cache_(CreateDeviceCache()) {}

std::shared_ptr<Device> ComputerBase::GetDevice(const DeviceIdentifier& id) { return cache_->GetDevice(id); }

std::unique_ptr<Computer> CreateComputer() { return std::make_unique<ComputerImplLinux>(); }

}  // namespace Scsi
