// Reading a large deflated member through the zip reader against what the reader itself
// must do: zlib inflating the same raw deflate data and the CRC-32 of the bytes, both from
// memory into a 64 KiB buffer. Prints Google Benchmark's table, then the time ratio
// (reader / (inflate + CRC-32): above 1 is the reader's own overhead).
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/file/zipfile.h"
#include "core/testing/zip_builder.h"

namespace {

constexpr std::size_t kMemberSize = 32u << 20;
constexpr std::size_t kPiece = 64u << 10;

// Text-like data that deflates to about a third.
const std::string& Member() {
  static const std::string data = [] {
    std::string s;
    s.reserve(kMemberSize);
    std::mt19937 rng(1107);
    while (s.size() < kMemberSize) s += "element " + std::to_string(rng() % 5000) + (rng() % 9 ? " " : "\n");
    s.resize(kMemberSize);
    return s;
  }();
  return data;
}

const std::string& Deflated() {
  static const std::string data = Common::Testing::RawDeflate(Member());
  return data;
}

void BM_ZipMember(benchmark::State& state) {
  std::unique_ptr<si_dir> archive(
      OpenZipArchive(Common::Testing::MemoryFileFrom(Common::Testing::BuildZip({{"member.txt", Member(), 8}}))));
  if (!archive) {
    state.SkipWithError("archive did not open");
    return;
  }
  std::vector<char> buffer(kPiece);
  for (auto _ : state) {
    std::unique_ptr<si_file> file(archive->OpenI(u"member.txt", kFileLockNone));
    std::uint64_t total = 0, count = 0;
    do {
      file->Read(buffer.data(), buffer.size(), count);
      total += count;
    } while (count != 0);
    if (total != kMemberSize || file->HasPendingError()) state.SkipWithError("member read failed");
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMemberSize));
}

// What the reader does itself: zlib inflate plus the CRC-32 of the same bytes.
void BM_ZlibInflate(benchmark::State& state) {
  const std::string& input = Deflated();
  std::vector<unsigned char> buffer(kPiece);
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    std::uint64_t total = 0;
    uLong crc = crc32(0, nullptr, 0);
    int rc = Z_OK;
    while (rc == Z_OK) {
      z.next_out = buffer.data();
      z.avail_out = static_cast<uInt>(buffer.size());
      rc = inflate(&z, Z_SYNC_FLUSH);
      const uInt produced = static_cast<uInt>(buffer.size() - z.avail_out);
      crc = crc32(crc, buffer.data(), produced);
      total += produced;
    }
    inflateEnd(&z);
    if (total != kMemberSize) state.SkipWithError("inflate failed");
    benchmark::DoNotOptimize(crc);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMemberSize));
}

BENCHMARK(BM_ZipMember)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations == 0 || run.error_occurred) continue;
      std::string name = run.benchmark_name();
      if (name.rfind("BM_ZipMember", 0) == 0) reader_ = run.GetAdjustedRealTime();
      if (name.rfind("BM_ZlibInflate", 0) == 0) zlib_ = run.GetAdjustedRealTime();
    }
  }
  void PrintRatio() const {
    if (reader_ <= 0 || zlib_ <= 0) return;
    std::printf("\nDeflated member of %zu MiB, time ratio zip reader / (zlib inflate + CRC-32 of the same bytes): "
                "%.3f\n",
                kMemberSize >> 20, reader_ / zlib_);
  }

 private:
  double reader_ = 0, zlib_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio();
  benchmark::Shutdown();
  return 0;
}
