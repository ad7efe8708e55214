// Loading a large configuration-like document: our XML reader against libxml2 on the same
// bytes. Prints the time per load of each and their ratio.

#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdio>
#include <map>
#include <string>

#include "core/xml/simple_reader.h"

namespace {

// A device list: libraries with drives, per-device settings and operations, comments and
// entities, about 8800 elements.
const std::string& Document() {
  // Built once, on first use: 400 libraries, each with a description and 4 drives of 4 empty
  // elements, so the tree has 1 + 400 × (1 + 1 + 4 × 5) = 8801 elements.
  static const std::string doc = [] {
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- device list -->\n<quil_devices version=\"1\">\n";
    for (int lib = 0; lib < 400; ++lib) {
      const std::string n = std::to_string(lib);
      d += "  <library vendor=\"VENDOR" + n + "\" product=\"^LIB-" + n + ".*$\" timeout=\"600\">\n";
      d += "    <description>Library model " + n + " &amp; its drives</description>\n";
      for (int drive = 0; drive < 4; ++drive) {
        const std::string m = std::to_string(drive);
        d += "    <drive vendor=\"DRV\" product=\"^TD-" + m + "[0-9]+$\" slots=\"24\">\n";
        d += "      <setting name=\"block-size\" value=\"262144\"/>\n";
        d += "      <setting name=\"compression\" value=\"on\"/>\n";
        d += "      <operation name=\"move\" timeout=\"1200\" retries=\"3\"/>\n";
        d += "      <operation name=\"erase\" timeout=\"36000\" variant=\"long\"/>\n";
        d += "    </drive>\n";
      }
      d += "  </library>\n";
    }
    d += "</quil_devices>\n";
    return d;
  }();
  return doc;
}

void BM_OurReader(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    // The input and the tree both live inside one iteration, so freeing the tree is timed, as
    // xmlFreeDoc is for libxml2.
    xml_memory_input input(doc.data(), doc.size());
    xml_node* root = nullptr;
    int line = 0;
    int column = 0;
    // A failed load marks the run as errored, which keeps it out of the reporter's map, so no
    // ratio prints; root is still deleted below.
    if (!LoadXmlDocument(root, input, line, column)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(root);
    delete root;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_OurReader);

void BM_Libxml2(benchmark::State& state) {
  const std::string& doc = Document();
  for (auto _ : state) {
    // XML_PARSE_NONET stops libxml2 from fetching anything over the network; "devices.xml" is only
    // the name given to the document.
    xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "devices.xml", nullptr, XML_PARSE_NONET);
    if (parsed == nullptr) state.SkipWithError("libxml2 failed");
    benchmark::DoNotOptimize(parsed);
    xmlFreeDoc(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Libxml2);

// Prints as usual and keeps the time per iteration of each benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Only iteration runs without an error are stored, so aggregate rows such as mean or median
  // never replace a measured time; the key is the full benchmark name.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) times[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // libxml2's global setup comes before any benchmark runs, and xmlCleanupParser comes only after
  // every run has finished.
  xmlInitParser();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Both lookups use the bare names; if either is missing, or libxml2's time is not positive, no
  // ratio prints. For example, 30 ms against 20 ms prints 1.50.
  auto ours = reporter.times.find("BM_OurReader");
  auto base = reporter.times.find("BM_Libxml2");
  if (ours != reporter.times.end() && base != reporter.times.end() && base->second > 0) {
    std::printf("document: %zu bytes\n", Document().size());
    std::printf("ratio our reader / libxml2 (time per load): %.2f\n", ours->second / base->second);
  }
  benchmark::Shutdown();
  xmlCleanupParser();
  return 0;
}
