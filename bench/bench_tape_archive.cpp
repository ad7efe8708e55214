// The tape archive written and read back through an in-memory drive, against memcpy of
// the same bytes into and out of the same storage (a drive that costs nothing). The
// repetitions of every block size and of memcpy are interleaved; each line prints the
// median times of writing and of reading apart and their ratios to memcpy's, after the
// data read back was checked.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

struct Times {
  double write = 0, read = 0;
};

// Writes the whole data through a new writer and reads it back through a new reader,
// timing both; false when the archive failed.
bool RoundTrip(const std::shared_ptr<MemoryTapeDrive>& drive, std::uint32_t block, std::vector<std::uint8_t>& back,
               Times& times) {
  const auto& data = Data();
  drive->Reset();
  const std::uint32_t limits[2] = {1u << 20, block};
  Common::Error error;
  auto start = Clock::now();
  auto writer = backupmedia::CreateTapeArchiveWriter(drive, nullptr, 1, error, limits);
  if (!writer) return false;
  std::uint64_t done = 0;
  for (std::size_t at = 0; at < kArchiveBytes; at += kChunk) writer->Write(data.data() + at, kChunk, done);
  writer->Flush();
  if (writer->HasPendingError()) return false;
  writer.reset();
  times.write = Seconds(start);
  start = Clock::now();
  auto reader = backupmedia::CreateTapeArchiveReader(drive, nullptr, error, nullptr);
  if (!reader) return false;
  for (std::size_t at = 0; at < kArchiveBytes; at += kChunk) reader->Read(back.data() + at, kChunk, done);
  const bool ok = !reader->HasPendingError();
  reader.reset();
  times.read = Seconds(start);
  return ok;
}

// The same bytes copied into a store and back out, in the same chunks.
Times Memcpy(std::vector<std::uint8_t>& store, std::vector<std::uint8_t>& back) {
  const auto& data = Data();
  Times times;
  auto start = Clock::now();
  for (std::size_t at = 0; at < kArchiveBytes; at += kChunk) std::memcpy(store.data() + at, data.data() + at, kChunk);
  times.write = Seconds(start);
  start = Clock::now();
  for (std::size_t at = 0; at < kArchiveBytes; at += kChunk) std::memcpy(back.data() + at, store.data() + at, kChunk);
  times.read = Seconds(start);
  return times;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

// Block sizes as arguments replace the usual three.
int main(int argc, char** argv) {
  constexpr int kRepetitions = 11;
  std::vector<std::uint32_t> blocks = {16u << 10, 64u << 10, 1u << 20};
  if (argc > 1) {
    blocks.clear();
    for (int i = 1; i < argc; ++i) blocks.push_back(static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 0)));
  }
  const std::size_t kSizes = blocks.size();
  const auto& data = Data();
  auto drive = std::make_shared<MemoryTapeDrive>();
  std::vector<std::uint8_t> back(kArchiveBytes), store(kArchiveBytes);
  // One untimed pass per block size touches every page and checks the bytes that come back.
  for (std::uint32_t block : blocks) {
    Times unused;
    std::fill(back.begin(), back.end(), 0);
    if (!RoundTrip(drive, block, back, unused) || back != data) {
      std::printf("block %u: the archive did not give the data back\n", block);
      return 1;
    }
  }
  Memcpy(store, back);
  std::vector<std::vector<double>> write(kSizes), read(kSizes);
  std::vector<double> copyIn, copyOut;
  for (int r = 0; r < kRepetitions; ++r) {
    for (std::size_t i = 0; i < kSizes; ++i) {
      Times t;
      if (!RoundTrip(drive, blocks[i], back, t)) {
        std::printf("block %u: round trip failed\n", blocks[i]);
        return 1;
      }
      write[i].push_back(t.write);
      read[i].push_back(t.read);
    }
    const Times m = Memcpy(store, back);
    copyIn.push_back(m.write);
    copyOut.push_back(m.read);
  }
  // The last pass of each size was a checked one too.
  const double in = Median(copyIn), out = Median(copyOut);
  std::printf("Tape archive of %zu MiB in %zu KiB calls, median of %d interleaved repetitions; baseline memcpy of "
              "the same bytes into and out of a store: %.1f ms in, %.1f ms out\n",
              kArchiveBytes >> 20, kChunk >> 10, kRepetitions, in * 1e3, out * 1e3);
  std::printf("  %10s  %9s %6s  %9s %6s  %6s\n", "block", "write ms", "ratio", "read ms", "ratio", "total");
  for (std::size_t i = 0; i < kSizes; ++i) {
    const double w = Median(write[i]), rd = Median(read[i]);
    std::vector<double> archive, copy;
    for (int r = 0; r < kRepetitions; ++r) {
      archive.push_back(write[i][r] + read[i][r]);
      copy.push_back(copyIn[r] + copyOut[r]);
    }
    std::printf("  %10u  %9.1f %6.2f  %9.1f %6.2f  %6.2f\n", blocks[i], w * 1e3, w / in, rd * 1e3, rd / out,
                Median(archive) / Median(copy));
  }
  // The data of the last repetition (1 MiB blocks) is checked as well.
  if (back != data) {
    std::printf("the data read back differs\n");
    return 1;
  }
  return 0;
}
