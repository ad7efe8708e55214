// The device configuration loader: the input as the devices configuration file. An
// operations block may name a file of the configuration folder; the folder is a private
// temporary one holding one small operations document.
//
// Device patterns are compiled with std::regex today, whose compiler recurses without a
// bound, whose quantifiers multiply states and whose number parsing overflows on a long
// back-reference: documents with a pattern of more than a few groups, any counted
// repetition or a run of ten digits are skipped, so the loader's own faults stay visible.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/strings.h"
#include "core/xml/simple_reader.h"
#include "fuzz/memory_file.h"
#include "fuzz/support.h"
#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/configuration/impl/utils.h"

namespace {

constexpr Common::ErrorLocation kLocation{0, "fuzz/device_configuration", "LLVMFuzzerTestOneInput", 1};
constexpr int kMaxGroups = 8;
constexpr int kMaxDigits = 9;

bool RiskyPattern(const String& value) {
  int groups = 0;
  int digits = 0;
  for (char16_t c : value) {
    if (c == u'{') return true;
    if (c == u'(' || c == u'[') ++groups;
    // A back-reference number too long for a long overflows in the compiler.
    digits = c >= u'0' && c <= u'9' ? digits + 1 : 0;
    if (digits > kMaxDigits) return true;
  }
  return groups > kMaxGroups;
}

bool HasRiskyPattern(const xml_node& node) {
  for (const auto& [name, value] : node.Attributes)
    if (RiskyPattern(value)) return true;
  for (const xml_node* child : node.Children)
    if (HasRiskyPattern(*child)) return true;
  return false;
}

std::string g_root;

void RemoveConfigurationFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(g_root, ignored);
}

void PrepareConfigurationFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz_device_configuration_XXXXXX";
  if (mkdtemp(root.data()) == nullptr) std::abort();
  g_root = root;
  std::atexit(RemoveConfigurationFolder);
  Rsm::SetApplicationDataRootForTesting(Common::Utf8ToUtf16(root));
  const std::filesystem::path folder = std::filesystem::path(Common::Utf16ToUtf8(GetAppDataPath())) / "Configuration";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ops.xml") << "<mtx_configuration><move_media><timeout value=\"600\"/></move_media>"
                                       "<inventory><timeout value=\"0x20\"/></inventory></mtx_configuration>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  static const bool prepared = (PrepareConfigurationFolder(), true);
  (void)prepared;
  bool risky = false;
  try {
    auto file = Fuzz::MemoryFileOf(data, size);
    risky = HasRiskyPattern(*Config::LoadDocument(*file, kLocation));
  } catch (const Common::Error&) {
  }
  if (risky) return -1;
  auto file = Fuzz::MemoryFileOf(data, size);
  Fuzz::Refusable([&] { LoadConfiguration(*file); });
  return 0;
}
