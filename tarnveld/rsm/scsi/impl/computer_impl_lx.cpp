// Device discovery on Linux: probes the device nodes that /dev lists, in ascending order, and
// asks each for INQUIRY.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "tarnveld/rsm/scsi/include/commands/inquiry.h"
#include "tarnveld/rsm/scsi/include/commands_factory.h"
#include "tarnveld/rsm/scsi/include/computer.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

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

// What probing a node found.
enum class Probed { kListed, kSkipped, kBusy };

// Whether the error says that the node could not be opened because another program holds it.
bool IsBusy(const Common::Error& error) {
  if (error.GetCode() != kErrorCannotOpen) return false;
  for (const Common::ErrorNode* node = error.GetHead(); node != nullptr; node = node->reason)
    if (node->code == Common::kErrorErrno) return node->ops->GetNumberProperty(node, "code") == EBUSY;
  return false;
}

// Whether the node answers INQUIRY without sense data and with a matching device type; a node
// that cannot be opened because it is busy is told apart from the other skipped ones. An answer
// that may pass is asked once more, on a fresh open of the node.
Probed Answers(const DeviceIdentifier& id, std::uint32_t typeFilter) {
  try {
    auto inquiry = GetCommandsFactory().CreateInquiry();
    const Result::AutoPtr result = AskOnceMore([&] {
      auto device = CreateDevice(id);  // not through the cache: released (closed) right away
      return inquiry->Execute(*device, kInquiryTimeoutSeconds);
    });
    if (result->HasSense()) return Probed::kSkipped;
    return typeFilter == kAnyType || inquiry->GetInquiryData().deviceType == typeFilter ? Probed::kListed
                                                                                         : Probed::kSkipped;
  } catch (const Common::Error& error) {
    return IsBusy(error) ? Probed::kBusy : Probed::kSkipped;
  }
}

// N of an entry named `name` followed by N in decimal (no sign, no leading zero).
std::optional<std::uint32_t> NodeNumber(const char* entry, const std::string& name) {
  if (std::strncmp(entry, name.c_str(), name.size()) != 0) return std::nullopt;
  const char* digits = entry + name.size();
  if (*digits == 0 || (digits[0] == '0' && digits[1] != 0)) return std::nullopt;
  std::uint64_t n = 0;
  for (const char* p = digits; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(*p - '0');
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

// The numbers of the nodes /dev/<name>N that the device folder lists, ascending: a gap in the
// numbering (a device removed) hides none of the nodes after it.
std::vector<std::uint32_t> ListedNodeNumbers(const std::string& name) {
  std::vector<std::uint32_t> numbers;
  DIR* dir = opendir(kDevicePrefix.c_str());
  if (!dir) {
    // Without a listing, walk the numbers up to the first missing node.
    for (std::uint32_t n = 0; Exists(kDevicePrefix + name + std::to_string(n)); ++n) numbers.push_back(n);
    return numbers;
  }
  while (const dirent* entry = readdir(dir))
    if (const auto n = NodeNumber(entry->d_name, name)) numbers.push_back(*n);
  closedir(dir);
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  return numbers;
}

void Probe(const char* name, std::uint32_t typeFilter, std::vector<DeviceIdentifier>& out,
           std::vector<DeviceIdentifier>& busy) {
  out.clear();
  busy.clear();
  for (const std::uint32_t n : ListedNodeNumbers(name)) {
    const std::string path = kDevicePrefix + name + std::to_string(n);
    if (!Exists(path)) continue;
    DeviceIdentifier id = MakeIdentifier(path);
    switch (Answers(id, typeFilter)) {
      case Probed::kListed: out.push_back(id); break;
      case Probed::kBusy: busy.push_back(id); break;
      case Probed::kSkipped: break;
    }
  }
}

class ComputerImplLinux : public ComputerBase {
 public:
  void EnumerateTapeDrives(std::vector<DeviceIdentifier>& out) override {
    std::vector<DeviceIdentifier> busy;
    EnumerateTapeDrives(out, busy);
  }
  void EnumerateTapeDrives(std::vector<DeviceIdentifier>& out, std::vector<DeviceIdentifier>& busy) override {
    Probe("st", kAnyType, out, busy);
  }
  void EnumerateChangers(std::vector<DeviceIdentifier>& out) override {
    std::vector<DeviceIdentifier> busy;
    Probe("sg", kMediumChangerType, out, busy);
  }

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
