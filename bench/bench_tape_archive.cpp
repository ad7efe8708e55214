// The tape archive written and read back through an in-memory drive, against memcpy of
// the same bytes into and out of the same storage (a drive that costs nothing).
// Prints Google Benchmark's table, then one line per block size with the time ratio
// (archive / memcpy: the archive's own overhead per byte moved).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/backup/tape_reader.h"
#include "core/backup/tape_writer.h"

namespace {

constexpr std::size_t kArchiveBytes = 64u << 20;
constexpr std::size_t kChunk = 128u << 10;  // what the tool hands over per call

const std::vector<std::uint8_t>& Data() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(kArchiveBytes);
    std::mt19937_64 rng(400);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    return d;
  }();
  return data;
}

// A tape in memory: records of data and filemarks in one contiguous store, positions in
// logical blocks with filemarks counted, fixed or variable blocks.
class MemoryTapeDrive final : public backupmedia::TapeDrive {
 public:
  MemoryTapeDrive() { store_.reserve(kArchiveBytes + (8u << 20)); }
  void Reset() {
    store_.clear();
    records_.clear();
    position_ = 0;
    blockSize_ = 0;
  }
  void Open() override {}
  void Close() override {}
  void SetPartition(std::uint32_t) override {}
  void Rewind() override {
    if (!HasPendingError()) position_ = 0;
  }
  void SetBlockSize(std::uint32_t size) override {
    if (!HasPendingError()) blockSize_ = size;
  }
  std::uint32_t GetPosition() override { return HasPendingError() ? 0xFFFFFFFF : static_cast<std::uint32_t>(position_); }
  void SetPosition(std::uint32_t block) override {
    if (HasPendingError()) return;
    if (block > records_.size()) return Fail(Common::kErrorFileSeek);
    position_ = block;
  }
  void SeekToEndOfData() override { position_ = records_.size(); }
  void ForwardSkipFileMarks(std::uint32_t count) override {
    if (HasPendingError()) return;
    while (count != 0) {
      if (position_ >= records_.size()) return Fail(Common::kErrorFileEnd);
      if (records_[position_++].filemark) --count;
    }
  }
  void BackwardSkipFileMarks(std::uint32_t) override { Fail(Common::kErrorNotSupported); }
  std::uint32_t Read(void* buffer, std::uint32_t size, bool& filemark) override {
    filemark = false;
    if (HasPendingError()) return 0;
    if (position_ >= records_.size()) return Fail(Common::kErrorFileEnd), 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    if (records_[position_].filemark) {
      ++position_;
      filemark = true;
      return 0;
    }
    if (blockSize_ == 0) {
      const Record& r = records_[position_];
      if (r.length > size) return Fail(Common::kErrorFileRead), 0;
      std::memcpy(out, store_.data() + r.offset, r.length);
      ++position_;
      return r.length;
    }
    // Whole blocks up to a filemark; they lie back to back in the store.
    std::size_t end = position_;
    const std::size_t want = size / blockSize_;
    while (end < records_.size() && end - position_ < want && !records_[end].filemark &&
           records_[end].length == blockSize_)
      ++end;
    if (end == position_) return Fail(Common::kErrorFileRead), 0;
    const std::size_t bytes = (end - position_) * static_cast<std::size_t>(blockSize_);
    std::memcpy(out, store_.data() + records_[position_].offset, bytes);
    position_ = end;
    return static_cast<std::uint32_t>(bytes);
  }
  std::uint32_t DetectBlockSize(void* buffer, std::uint32_t size, bool& filemark) override {
    if (HasPendingError()) return 0;
    blockSize_ = 0;
    position_ = 0;
    const std::uint32_t length = Read(buffer, size, filemark);
    if (!HasPendingError()) blockSize_ = length;
    return length;
  }
  void FormatPartitions(std::uint32_t) override { Fail(Common::kErrorNotSupported); }
  std::uint32_t Write(const void* buffer, std::uint32_t size) override {
    if (HasPendingError()) return 0;
    Truncate();
    const std::uint32_t block = blockSize_ != 0 ? blockSize_ : size;
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    const std::size_t offset = store_.size();
    store_.insert(store_.end(), in, in + size);
    for (std::uint32_t done = 0; done < size; done += block) records_.push_back({offset + done, block, false});
    position_ = records_.size();
    return size;
  }
  void WriteFileMarks(std::uint32_t count) override {
    if (HasPendingError()) return;
    Truncate();
    for (; count != 0; --count) records_.push_back({store_.size(), 0, true});
    position_ = records_.size();
  }
  void Eject() override {}
  void GetBlockLimits(std::uint32_t& minimum, std::uint32_t& maximum, std::uint32_t& preferred) override {
    if (HasPendingError()) return;
    minimum = 32;
    maximum = 1u << 20;
    preferred = blockSize_ != 0 ? std::clamp(blockSize_, 1u << 16, 1u << 20) : 1u << 16;
  }

 private:
  struct Record {
    std::size_t offset;
    std::uint32_t length;
    bool filemark;
  };
  void Fail(Common::ErrorCode code) {
    SetPendingError(Common::Error(code, Common::FileErrorMessage(code), Common::SourceFile{"bench", 0}.At("drive", 0)));
  }
  void Truncate() {
    if (position_ >= records_.size()) return;
    store_.resize(records_[position_].offset);
    records_.resize(position_);
  }
  std::vector<std::uint8_t> store_;
  std::vector<Record> records_;
  std::size_t position_ = 0;
  std::uint32_t blockSize_ = 0;
};

// Writes the whole data through a new writer and reads it back through a new reader.
bool RoundTrip(const std::shared_ptr<MemoryTapeDrive>& drive, std::uint32_t block, std::vector<std::uint8_t>& back) {
  const auto& data = Data();
  drive->Reset();
  const std::uint32_t limits[2] = {1u << 20, block};
  Common::Error error;
  auto writer = backupmedia::CreateTapeArchiveWriter(drive, nullptr, 1, error, limits);
  if (!writer) return false;
  std::uint64_t done = 0;
  for (std::size_t at = 0; at < kArchiveBytes; at += kChunk) writer->Write(data.data() + at, kChunk, done);
  writer->Flush();
  if (writer->HasPendingError()) return false;
  writer.reset();
  auto reader = backupmedia::CreateTapeArchiveReader(drive, nullptr, error, nullptr);
  if (!reader) return false;
  for (std::size_t at = 0; at < kArchiveBytes; at += kChunk) reader->Read(back.data() + at, kChunk, done);
  return !reader->HasPendingError();
}

void BM_TapeArchive(benchmark::State& state) {
  const auto& data = Data();
  const auto block = static_cast<std::uint32_t>(state.range(0));
  auto drive = std::make_shared<MemoryTapeDrive>();
  std::vector<std::uint8_t> back(kArchiveBytes);
  // One untimed pass touches every page and checks the bytes that come back.
  if (!RoundTrip(drive, block, back) || back != data) {
    state.SkipWithError("the archive did not give the data back");
    return;
  }
  for (auto _ : state) {
    if (!RoundTrip(drive, block, back)) state.SkipWithError("round trip failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kArchiveBytes);
}

// The same bytes copied into a store and back out, in the same chunks.
void BM_Memcpy(benchmark::State& state) {
  const auto& data = Data();
  std::vector<std::uint8_t> store(kArchiveBytes), back(kArchiveBytes);
  std::memcpy(store.data(), data.data(), kArchiveBytes);  // touches the pages outside the timing
  std::memcpy(back.data(), store.data(), kArchiveBytes);
  for (auto _ : state) {
    for (std::size_t at = 0; at < kArchiveBytes; at += kChunk) std::memcpy(store.data() + at, data.data() + at, kChunk);
    for (std::size_t at = 0; at < kArchiveBytes; at += kChunk) std::memcpy(back.data() + at, store.data() + at, kChunk);
    benchmark::DoNotOptimize(back.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kArchiveBytes);
}

BENCHMARK(BM_TapeArchive)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations == 0 || run.error_occurred) continue;
      const std::string name = run.benchmark_name();
      if (name.rfind("BM_Memcpy", 0) == 0) memcpy_ = run.GetAdjustedRealTime();
      else if (auto slash = name.find('/'); slash != std::string::npos)
        archive_[std::stol(name.substr(slash + 1))] = run.GetAdjustedRealTime();
    }
  }
  void PrintRatios() const {
    std::printf("\nTape archive write + read of %zu MiB, time ratio archive / memcpy (1 = no overhead):\n",
                kArchiveBytes >> 20);
    for (const auto& [block, ms] : archive_) {
      if (memcpy_ <= 0) continue;
      // MB/s of archive bytes written and read through the archive.
      const double rate = 2.0 * kArchiveBytes / 1e6 / (ms / 1e3);
      std::printf("  block %8ld bytes: %.2f  (%.0f MB/s written plus read)\n", block, ms / memcpy_, rate);
    }
  }

 private:
  std::map<long, double> archive_;
  double memcpy_ = 0;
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
