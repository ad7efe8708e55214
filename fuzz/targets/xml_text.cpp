// The XML text reader: the input as a document file, read the way the configuration code
// reads one, and the tree it builds walked.
#include "core/xml/simple_reader.h"
#include "fuzz/memory_file.h"
#include "fuzz/support.h"
#include "tarnveld/rsm/configuration/impl/utils.h"

namespace {

constexpr Common::ErrorLocation kLocation{0, "fuzz/xml_text", "LLVMFuzzerTestOneInput", 1};

std::size_t Walk(const xml_node& node) {
  std::size_t n = node.Text.size() + node.Attributes.size();
  node.GetAttribute("value", String());
  for (const xml_node* child : node.Children) n += Walk(*child);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  auto file = Fuzz::MemoryFileOf(data, size);
  Fuzz::Refusable([&] { Walk(*Config::LoadDocument(*file, kLocation)); });
  return 0;
}
