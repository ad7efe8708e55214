// Loading device configurations of 4 MiB and of 16 MiB: the document alone (the XML
// reader) and the whole configuration (reader and loader), in text and in binary form.
// Each row prints the median time of a load and the time per MiB; the last column is the
// time per MiB at 16 MiB against the same at 4 MiB, measured in the same run (about 1 when
// loading is linear in the size of the file).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/file/memfile.h"
#include "core/testing/binary_xml_builder.h"
#include "core/xml/simple_reader.h"
#include "tarnveld/rsm/common/include/configuration.h"

namespace {

constexpr std::size_t kMiB = 1u << 20;
constexpr int kRepetitions = 3;

// Drive records side by side under the root.
std::string TextConfiguration(std::size_t drives) {
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<quil_devices version=\"1\">\n";
  for (std::size_t n = 0; n < drives; ++n) {
    const std::string i = std::to_string(n);
    d += "  <drive vendor=\"VENDOR\" product=\"^TD-" + i + "$\" serial=\"SN" + i + "\">\n";
    d += "    <display_name>Tape drive " + i + " &amp; its settings</display_name>\n";
    d += "    <default_block_size value=\"262144\"/>\n";
    d += "    <rewind value=\"auto\"/>\n";
    d += "    <mtx_configuration>\n";
    d += "      <rewind_media><immediate value=\"1\"/><timeout value=\"600\"/></rewind_media>\n";
    d += "    </mtx_configuration>\n";
    d += "  </drive>\n";
  }
  return d + "</quil_devices>\n";
}

// The new binary form of a tree: each name defined at its first use.
void EncodeElement(const xml_node& node, Common::Testing::BinaryXmlBuilder& out, std::map<std::string, std::uint32_t>& ids) {
  auto name = [&](const std::string& text) {
    auto [it, added] = ids.emplace(text, static_cast<std::uint32_t>(ids.size() + 1));
    if (added)
      out.Define(it->second, text);
    else
      out.Var(it->second);
  };
  name(node.Name);
  for (const auto& [attribute, value] : node.Attributes) {
    name(attribute);
    out.Value2(Common::Utf16ToUtf8(value));
  }
  out.Var(0);
  out.Content2(Common::Utf16ToUtf8(node.Text[0]));
  for (std::size_t i = 0; i < node.Children.size(); ++i) {
    EncodeElement(*node.Children[i], out, ids);
    out.Content2(Common::Utf16ToUtf8(node.Text[i + 1]));
  }
  out.Var(0);
}

std::unique_ptr<xml_node> LoadTree(const std::string& document) {
  xml_memory_input input(document.data(), document.size());
  xml_node* root = nullptr;
  int line = 0;
  int column = 0;
  const bool loaded = LoadXmlDocument(root, input, line, column);
  std::unique_ptr<xml_node> tree(root);
  if (!loaded) {
    std::fprintf(stderr, "the document did not load (line %d, column %d)\n", line, column);
    std::exit(1);
  }
  return tree;
}

std::string BinaryDocument(const xml_node& root) {
  Common::Testing::BinaryXmlBuilder out = Common::Testing::BinaryXmlHeader(2);
  std::map<std::string, std::uint32_t> ids;
  EncodeElement(root, out, ids);
  return out.b;
}

void LoadDocument(const std::string& bytes) { LoadTree(bytes); }

void LoadWholeConfiguration(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
  std::uint64_t written = 0;
  file->Write(bytes.data(), bytes.size(), written);
  file->Seek(0);
  const DevicesConfiguration configuration = LoadConfiguration(*file);
  if (configuration.drives.empty()) {
    std::fprintf(stderr, "the configuration holds no drive\n");
    std::exit(1);
  }
}

// The median of the repetitions, in seconds.
double MedianSeconds(const std::function<void()>& load) {
  std::vector<double> times;
  for (int i = 0; i < kRepetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    load();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  // The bytes a drive record takes in each form, from a sample.
  constexpr std::size_t kSample = 1000;
  const std::string sample = TextConfiguration(kSample);
  const double textBytesPerDrive = static_cast<double>(sample.size()) / kSample;
  const double binaryBytesPerDrive = static_cast<double>(BinaryDocument(*LoadTree(sample)).size()) / kSample;
  auto text = [&](std::size_t size) { return TextConfiguration(static_cast<std::size_t>(size / textBytesPerDrive)); };
  auto binary = [&](std::size_t size) {
    return BinaryDocument(*LoadTree(TextConfiguration(static_cast<std::size_t>(size / binaryBytesPerDrive))));
  };
  struct Size {
    std::string text, binary;
  };
  std::vector<Size> sizes;
  for (std::size_t mib : {4, 16}) sizes.push_back({text(mib * kMiB), binary(mib * kMiB)});
  struct Row {
    const char* name;
    std::string Size::*form;
    void (*load)(const std::string&);
  };
  const Row rows[] = {{"document, text", &Size::text, LoadDocument},
                      {"document, binary", &Size::binary, LoadDocument},
                      {"configuration, text", &Size::text, LoadWholeConfiguration},
                      {"configuration, binary", &Size::binary, LoadWholeConfiguration}};
  std::printf("%-24s %10s %12s %12s %12s %14s\n", "load", "file MiB", "siblings", "ms per load", "ms per MiB",
              "per MiB vs 4M");
  for (const Row& row : rows) {
    double baseline = 0;
    for (const Size& size : sizes) {
      const std::string& bytes = size.*row.form;
      const double mib = static_cast<double>(bytes.size()) / kMiB;
      const double seconds = MedianSeconds([&] { row.load(bytes); });
      const double perMiB = seconds * 1000 / mib;
      if (baseline == 0) baseline = perMiB;
      std::printf("%-24s %10.2f %12zu %12.1f %12.2f %14.2f\n", row.name, mib, LoadTree(bytes)->Children.size(),
                  seconds * 1000, perMiB, perMiB / baseline);
    }
  }
  return 0;
}
