// The message catalogue: the input as a catalogue image, checked as the loader checks
// one; an accepted image has every text looked up and formatted the way the lookups do.
#include <cstring>
#include <vector>

#include "core/common/message_ids.h"
#include "core/common/messages.h"
#include "fuzz/support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  // The loader reads the image into an array of its own, suitably aligned.
  std::vector<char16_t> aligned(size / 2 + 1);
  auto* image = reinterpret_cast<std::uint8_t*>(aligned.data());
  if (size != 0) std::memcpy(image, data, size);
  if (!Common::IsValidCatalogueImage(image, size)) return 0;
  for (std::uint32_t i = 0; i < Common::kMessageCount; ++i) {
    const std::uint8_t* entry = image + 8 + 4 * std::size_t{i};
    std::uint32_t offset;
    std::memcpy(&offset, entry, 4);
    const auto* text = reinterpret_cast<const char16_t*>(entry + offset);
    Common::FormatMessage(text, {u"first", u"second", u"third"});
  }
  return 0;
}
