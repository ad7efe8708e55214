// The device configuration loader: the input as the devices configuration file. An
// operations block may name a file of the configuration folder; the folder is a private
// temporary one holding one small operations document. A configuration that loads is
// searched for a library and a drive record with the lookups the product uses, so that
// every device pattern ahead of the first match is compiled and matched.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/common/strings.h"
#include "fuzz/memory_file.h"
#include "fuzz/support.h"
#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/configuration/impl/utils.h"

namespace {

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

// The identity of a device as its INQUIRY data gives it.
struct Identity {
  std::string SerialNumber = "VL0123456789";
  std::string Vendor = "VIRTUAL";
  std::string Product = "ULTRIUM-6";
  std::string Revision = "0106";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  static const bool prepared = (PrepareConfigurationFolder(), true);
  (void)prepared;
  auto file = Fuzz::MemoryFileOf(data, size);
  Fuzz::Refusable([&] {
    const DevicesConfiguration configuration = LoadConfiguration(*file);
    const Identity device;
    Fuzz::Refusable([&] { GetLibraryConfiguration(configuration, device); });
    GetDriveConfiguration(configuration, device);
  });
  return 0;
}
