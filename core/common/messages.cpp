#include "core/common/messages.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/common/language.h"
#include "core/common/zipopen.h"

namespace Common {

namespace {

constexpr std::size_t kTableEnd = 8 + 4 * std::size_t{kMessageCount};

struct Image {
  std::uint8_t* data;
  std::size_t size;
};

// The current catalogue. Read by other threads (errors are raised on any thread),
// so both values are atomics: the image is published before the loaded flag.
std::atomic<const Image*> g_current{nullptr};
std::atomic<bool> g_loaded{false};
std::vector<Image*>* g_images = nullptr;  // every loaded image, freed at exit

constexpr const char* kCatalogueName = "brenvik_tape_hcl_static.msg";

std::uint32_t Read32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void FreeImages() {
  g_current.store(nullptr, std::memory_order_release);
  if (g_images == nullptr) return;
  for (Image* img : *g_images) {
    delete[] img->data;
    delete img;
  }
  delete g_images;
  g_images = nullptr;
}

void RemoveLoader() { RemoveLanguageListener(&LoadMessageCatalogue); }

}  // namespace

bool IsValidCatalogueImage(const std::uint8_t* image, std::size_t size) noexcept {
  if (image == nullptr || size < kTableEnd) return false;
  if (Read32(image) != size || Read32(image + 4) != kMessageFormatWord) return false;
  for (std::size_t i = 0; i < kMessageCount; ++i) {
    std::size_t entry = 8 + 4 * i;
    std::uint64_t pos = std::uint64_t{entry} + Read32(image + entry);
    if (pos >= size || (pos & 1) != 0) return false;
    bool terminated = false;
    for (std::uint64_t p = pos; p + 1 < size; p += 2) {
      if (image[p] == 0 && image[p + 1] == 0) {
        terminated = true;
        break;
      }
    }
    if (!terminated) return false;
  }
  return true;
}

// Runs once, as the language listener that the first lookup registers. The system cannot
// run without its texts, so a missing or malformed catalogue ends the process.
void LoadMessageCatalogue() {
  std::uint32_t size = 0;
  std::uint8_t* bytes = ReadResourceFile(kCatalogueName, size);
  if (bytes == nullptr || !IsValidCatalogueImage(bytes, size)) {
    delete[] bytes;
    std::abort();
  }
  auto* img = new Image{bytes, size};
  if (g_images == nullptr) {
    g_images = new std::vector<Image*>;
    std::atexit(FreeImages);
  }
  g_images->push_back(img);
  g_current.store(img, std::memory_order_release);
  g_loaded.store(true, std::memory_order_release);
}

const char16_t* GetMessageText(MessageId id) noexcept {
  if (!g_loaded.load(std::memory_order_acquire)) {
    int saved = errno;
    // Loads at once when not registered yet, under the language mutex: another thread
    // waits, and a lookup nested in the load (on this thread) finds the catalogue absent.
    AddLanguageListener(&LoadMessageCatalogue);
    static std::once_flag removal;
    std::call_once(removal, [] { std::atexit(RemoveLoader); });
    errno = saved;
  }
  const Image* img = g_current.load(std::memory_order_acquire);
  auto i = static_cast<std::uint32_t>(id);
  if (img == nullptr || i >= kMessageCount) return nullptr;
  const std::uint8_t* entry = img->data + 8 + 4 * std::size_t{i};
  return reinterpret_cast<const char16_t*>(entry + Read32(entry));
}

bool IsCatalogueText(const void* p) noexcept {
  const Image* img = g_current.load(std::memory_order_acquire);
  if (img == nullptr) return false;
  auto a = reinterpret_cast<std::uintptr_t>(p);
  auto start = reinterpret_cast<std::uintptr_t>(img->data);
  return a >= start && a < start + img->size;
}

String FormatMessage(const char16_t* text, const std::vector<String>& args) {
  String result = text ? String(text) : String();
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = result.find(u'{', pos);
    if (open == String::npos) return result;
    std::size_t first = open + 1;
    if (first >= result.size() || result[first] < u'0' || result[first] > u'9') {
      pos = open + 1;
      continue;
    }
    std::size_t end = first;
    while (end < result.size() && result[end] >= u'0' && result[end] <= u'9') ++end;
    if (end >= result.size() || result[end] != u'}') {
      pos = end;
      continue;
    }
    std::uint32_t index;
    ParseDecimal(result.data() + first, end - first, index);
    if (index >= args.size()) return result;
    result.replace(open, end + 1 - open, args[index]);
    pos = open + args[index].size();
  }
}

String FormatMessage(const char16_t* text, const String& arg) {
  return FormatMessage(text, std::vector<String>{arg});
}

String FormatMessage(MessageId id, const std::vector<String>& args) {
  return FormatMessage(GetMessageText(id), args);
}

}  // namespace Common
