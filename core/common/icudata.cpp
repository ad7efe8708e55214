// ICU's data from the resource archive.
#include "core/common/icudata.h"

#include <unicode/udata.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "core/common/zipopen.h"

namespace Common {

namespace {

// The package name is matched whole, while members use the prefix followed by their path.
constexpr char kPackagePath[] = "./icudt38l.dat";
constexpr char kItemPrefix[] = "./icudt38l/";
// Shorter members cannot even hold a data header.
constexpr std::uint32_t kSmallestItem = 24;

// Reader override; when null, ReadResourceFile is used.
std::atomic<Detail::IcuMemberReader> g_reader{nullptr};
// Set by the first InstallIcuData call, so the install runs at most once, even when it fails.
std::atomic<bool> g_installStarted{false};

}  // namespace

int IcuDataHook(IcuDataMemory* memory, const char* path) noexcept {
  if (memory == nullptr || path == nullptr) return 0;
  const char* item;
  // A member path loses the prefix and the package path loses its leading "./"; any other path is
  // declined with 0.
  if (std::strncmp(path, kItemPrefix, sizeof kItemPrefix - 1) == 0)
    item = path + sizeof kItemPrefix - 1;
  else if (std::strcmp(path, kPackagePath) == 0)
    item = kPackagePath + 2;
  else
    return 0;
  std::string name;
  // The hook is noexcept, so an allocation failure is turned into 0.
  try {
    name = item;
  } catch (...) {
    return 0;
  }
  // Slashes become underscores, so "./icudt38l/a/b.res" reads member "a_b.res".
  for (char& c : name)
    if (c == '/') c = '_';
  Detail::IcuMemberReader read = g_reader.load();
  if (read == nullptr) read = ReadResourceFile;
  std::uint32_t size = 0;
  // The reader hands back a new[] buffer and its size, and this function owns the buffer from here
  // on.
  std::uint8_t* bytes = read(name.c_str(), size);
  if (bytes == nullptr) return 0;
  // The length field is an int32, so larger sizes are rejected along with ones too small for a
  // header.
  if (size < kSmallestItem || size > INT32_MAX) {
    delete[] bytes;
    return 0;
  }
  // All three pointers name the one buffer, which IcuDataUnmap frees through map.
  memory->header = bytes;
  memory->mapAddress = bytes;
  memory->map = bytes;
  memory->length = static_cast<std::int32_t>(size);
  return 1;
}

void IcuDataUnmap(IcuDataMemory* memory) noexcept {
  // A null mapAddress means nothing is held, so a repeated unmap does nothing.
  if (memory == nullptr || memory->mapAddress == nullptr) return;
  delete[] static_cast<std::uint8_t*>(memory->map);
  memory->header = nullptr;
  memory->mapAddress = nullptr;
  memory->map = nullptr;
  memory->length = 0;
}

void InstallIcuData() noexcept {
  if (g_installStarted.exchange(true)) return;
  IcuDataMemory package;
  if (IcuDataHook(&package, kPackagePath) == 0) return;
  UErrorCode status = U_ZERO_ERROR;
  // ICU keeps the pointer: an accepted package lives as long as the process.
  udata_setCommonData(package.header, &status);
  // Only a package that was not accepted is freed.
  if (U_FAILURE(status)) IcuDataUnmap(&package);
}

namespace Detail {
void SetIcuMemberReaderForTest(IcuMemberReader reader) noexcept { g_reader.store(reader); }
}  // namespace Detail

}  // namespace Common
