// Common::Adler32 against zlib's adler32 on the same buffers, 1 KiB to 64 MiB.
// Prints Google Benchmark's table, then one line per size with the time ratio
// (ours / zlib's: below 1 means faster than zlib).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/common/checksum.h"

namespace {

// The 64 MiB buffer is filled once, on the first call, from a fixed seed, so every size of both
// benchmarks reads the same bytes; the largest range, 64 << 20, equals its length.
const std::vector<unsigned char>& Buffer() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(64u << 20);
    std::mt19937_64 rng(1950);
    for (auto& b : d) b = static_cast<unsigned char>(rng());
    return d;
  }();
  return data;
}

void BM_Adler32(benchmark::State& state) {
  const auto& data = Buffer();
  auto length = static_cast<std::size_t>(state.range(0));
  // The seed 1 is the Adler-32 starting value, the same one the zlib call passes, so both sides
  // compute the checksum of the same first length bytes.
  for (auto _ : state) benchmark::DoNotOptimize(Common::Adler32(data.data(), length, 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibAdler32(benchmark::State& state) {
  const auto& data = Buffer();
  auto length = static_cast<uInt>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(adler32(1, data.data(), length));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Range with multiplier 8 runs 1 KiB, 8 KiB, 64 KiB, 512 KiB, 4 MiB, 32 MiB and 64 MiB; both
// benchmarks get the same sizes, so the reporter can pair them.
BENCHMARK(BM_Adler32)->RangeMultiplier(8)->Range(1 << 10, 64 << 20);
BENCHMARK(BM_ZlibAdler32)->RangeMultiplier(8)->Range(1 << 10, 64 << 20);

// Keeps the time per iteration of every run by its size, for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Runs whose name has no "/size" part, or that ran no iterations, are skipped; a later run with
  // the same name and size overwrites the earlier time.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      std::string name = run.benchmark_name();
      auto slash = name.find('/');
      if (slash == std::string::npos || run.iterations == 0) continue;
      // For "BM_Adler32/65536" the key is 65536; stol reads only the leading digits after the
      // first slash.
      long size = std::stol(name.substr(slash + 1));
      double seconds = run.GetAdjustedRealTime();
      // rfind with position 0 is a prefix test, and neither name is a prefix of the other.
      if (name.rfind("BM_ZlibAdler32", 0) == 0) zlib_[size] = seconds;
      else if (name.rfind("BM_Adler32", 0) == 0) ours_[size] = seconds;
    }
  }
  // A size prints only when both sides ran and zlib's time is positive; for example 2 ms against 4
  // ms prints 0.500.
  void PrintRatios() const {
    std::printf("\nAdler-32 time ratio, Common::Adler32 / zlib adler32 (below 1 = faster):\n");
    for (const auto& [size, ours] : ours_) {
      auto it = zlib_.find(size);
      if (it == zlib_.end() || it->second <= 0) continue;
      std::printf("  %9ld bytes: %.3f\n", size, ours / it->second);
    }
  }

 private:
  std::map<long, double> ours_, zlib_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
