// The binary XML reader: the input as a document file that starts with the binary magic
// (added when the input lacks it), read the way the configuration code reads one.
#include <cstring>
#include <vector>

#include "core/xml/simple_reader.h"
#include "fuzz/memory_file.h"
#include "fuzz/support.h"
#include "tarnveld/rsm/configuration/impl/utils.h"

namespace {

constexpr Common::ErrorLocation kLocation{0, "fuzz/xml_binary", "LLVMFuzzerTestOneInput", 1};
constexpr char kMagic[] = "BXML";

std::size_t Walk(const xml_node& node) {
  std::size_t n = node.Text.size() + node.Attributes.size();
  for (const xml_node* child : node.Children) n += Walk(*child);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  std::vector<std::uint8_t> document;
  if (size < 4 || std::memcmp(data, kMagic, 4) != 0) document.assign(kMagic, kMagic + 4);
  document.insert(document.end(), data, data + size);
  auto file = Fuzz::MemoryFileOf(document.data(), document.size());
  Fuzz::Refusable([&] { Walk(*Config::LoadDocument(*file, kLocation)); });
  return 0;
}
