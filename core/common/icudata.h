#pragma once
// ICU's data from the resource archive: a hook that serves ICU's data package
// ("icudt38l.dat") and its single items ("icudt38l/<item>") from archive members, and
// the step that puts an archive package in front of the system's ICU data.

#include <cstdint>

namespace Common {

// The fields of ICU's data-memory record that the hook fills.
struct IcuDataMemory {
  const void* header = nullptr;      // the data header
  const void* mapAddress = nullptr;  // where the mapping starts
  void* map = nullptr;               // the mapping, released by IcuDataUnmap
  std::int32_t length = 0;           // bytes
};

// Serves "./icudt38l.dat" from the member "icudt38l.dat" and "./icudt38l/<item>" from the
// member named by the item with every '/' replaced by '_'. 1 when it filled the record,
// 0 for any other path, a missing member or one of 23 bytes or less.
int IcuDataHook(IcuDataMemory* memory, const char* path) noexcept;
// Releases what IcuDataHook mapped and clears the record; nothing for a record without
// a mapping.
void IcuDataUnmap(IcuDataMemory* memory) noexcept;

// Once per process, before the first ICU converter is opened: when the archive holds an
// ICU package, it is handed to ICU as common data searched before the system's; the
// system's own data stays available. Without one nothing changes.
void InstallIcuData() noexcept;

namespace Detail {
// Test seam: how members are read (ReadResourceFile's contract); null restores it.
using IcuMemberReader = std::uint8_t* (*)(const char* name, std::uint32_t& size);
void SetIcuMemberReaderForTest(IcuMemberReader reader) noexcept;
}  // namespace Detail

}  // namespace Common
