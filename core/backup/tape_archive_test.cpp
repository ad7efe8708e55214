// The archive writer, the analysis and the reader together, over the drive of the tape
// driver answered by the virtual tape library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/backup/tape_reader.h"
#include "core/backup/tape_writer.h"
#include "tools/vtl/vtl.h"

namespace backupmedia {
namespace {

// Three cartridges of 1 MiB whose early warning leaves room for 15 blocks of 64 KiB.
constexpr const char* kLibrary = R"({
  "name": "tape archive test",
  "drives": [{"st": 0, "sg": 0, "vendor": "VIRTUAL", "product": "ULTRIUM-6", "revision": "0106",
              "serial": "VARC000001", "densities": ["LTO-6"]}],
  "cartridges": [{"barcode": "ARC001L6", "drive": 0, "loaded": true, "capacity": 1048576, "early_warning": 65536},
                 {"barcode": "ARC002L6", "capacity": 1048576, "early_warning": 65536},
                 {"barcode": "ARC003L6", "capacity": 1048576, "early_warning": 65536},
                 {"barcode": "BIG001L6", "capacity": 67108864}]
})";

// Source line at the head of the error chain, or 0 when there is none. The expected values pin
// each failure to one check in the writer, the reader or the analysis.
std::uint32_t Line(const Common::Error& error) { return error.GetHead() ? error.GetHead()->location.line : 0; }

// Deterministic test bytes. The seed is spread by a multiply before the linear congruential steps,
// so tests with different seeds write different data and a block from the wrong place or tape
// never matches.
std::vector<std::uint8_t> Pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, because the low bits of a power-of-two linear congruential
    // generator repeat with short periods.
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return bytes;
}

// Records every request and answers through a script.
struct ScriptedCallback : TapeCallback {
  struct Request {
    std::uint32_t direction, kind;
    std::uint64_t volumeNumber;
    Common::ErrorCode reason;
  };
  // Records the request before the script runs, so a record shows what the caller asked, not what
  // the script answered.
  void Invoke() override {
    requests.push_back({direction, kind, volumeNumber, reason.GetCode()});
    if (script) script(*this);
  }
  std::vector<Request> requests;
  // Runs inside Invoke with the callback itself. It may load a cartridge or set answer and reason
  // to steer the writer or reader. Without a script, a request is only recorded.
  std::function<void(ScriptedCallback&)> script;
};

// Counts the reads that reach the drive, and where each read and write puts or takes its bytes.
class CountingDrive : public TapeDriveDelegate {
 public:
  struct Transfer {
    const std::uint8_t* at;
    std::uint32_t size;
  };
  using TapeDriveDelegate::TapeDriveDelegate;
  // Logs the size asked and the destination address, then passes the call on. A test can then tell
  // reads into the caller's buffer from reads into the cache.
  std::uint32_t Read(void* buffer, std::uint32_t size, bool& filemark) override {
    reads.push_back(size);
    readsTo.push_back({static_cast<const std::uint8_t*>(buffer), size});
    return TapeDriveDelegate::Read(buffer, size, filemark);
  }
  // Logs the source address, so whole blocks sent straight from the caller's buffer can be found
  // among the writes.
  std::uint32_t Write(const void* buffer, std::uint32_t size) override {
    writesFrom.push_back({static_cast<const std::uint8_t*>(buffer), size});
    return TapeDriveDelegate::Write(buffer, size);
  }
  // The transfers from `first` on whose memory lies within [begin, end), in order.
  static std::vector<Transfer> Within(const std::vector<Transfer>& all, std::size_t first, const std::uint8_t* begin,
                                      const std::uint8_t* end) {
    // Tests only a transfer's start address. A transfer that begins before begin is left out even
    // if it runs into the range.
    std::vector<Transfer> inside;
    for (std::size_t i = first; i < all.size(); ++i)
      if (all[i].at >= begin && all[i].at < end) inside.push_back(all[i]);
    return inside;
  }
  std::vector<std::uint32_t> reads;
  std::vector<Transfer> readsTo, writesFrom;
};

class TapeArchiveTest : public ::testing::Test {
 protected:
  // The time scope is set up before the library loads and lives as long as the fixture, through
  // the optional member.
  void SetUp() override {
    fastTime_.emplace();
    // Every test starts from kLibrary with ARC001L6 in drive 0. Cartridges and faults added by a
    // test change only this loaded copy.
    vtl::LoadLibraryText(kLibrary, "tape archive test");
  }
  void TearDown() override { vtl::UnloadLibrary(); }

  std::shared_ptr<TapeDrive> NewDrive() {
    TapeDriveRecord record;
    // The path names st device 0, the drive kLibrary describes. The unique_ptr result becomes
    // shared because writers and readers take the drive as shared.
    std::strcpy(record.devicePath, "/dev/st0");
    std::unique_ptr<TapeDrive> drive;
    CreateOSTapeDrive(record, 1, drive);
    return std::shared_ptr<TapeDrive>(std::move(drive));
  }
  std::unique_ptr<TapeArchiveWriter> NewWriter(std::uint32_t maxBlock, std::uint32_t block,
                                               TapeCallback* callback = nullptr) {
    // Holds the largest block the archive accepts and the block size to write. LimitsAreChecked
    // shows which pairs are refused.
    const std::uint32_t limits[2] = {maxBlock, block};
    Common::Error error;
    auto writer = CreateTapeArchiveWriter(NewDrive(), callback, 1, error, limits);
    EXPECT_FALSE(error.Failed()) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
    return writer;
  }
  std::unique_ptr<TapeArchiveReader> NewReader(Common::Error& error, TapeCallback* callback = nullptr,
                                               std::shared_ptr<TapeDrive> drive = nullptr) {
    // Opens a fresh drive unless one is given. The null media info makes the reader analyse the
    // tape instead of starting from a saved position.
    return CreateTapeArchiveReader(drive ? drive : NewDrive(), callback, error, nullptr);
  }
  // Callbacks of an archive over the cartridges ARC001L6 and ARC002L6: the writer gets the
  // second tape when it asks for volume 2, the reader the tape of the volume it asks for.
  static ScriptedCallback* SecondTapeForWriting() {
    // Allocated with new and handed over; destroying the writer deletes its callback.
    auto* callback = new ScriptedCallback;
    callback->script = [](ScriptedCallback& c) {
      // Direction 1 is a request from the writer. Only the insert request for volume 2 loads a
      // tape; every other request is just recorded.
      if (c.direction == 1 && c.kind == kTapeInsertTape && c.volumeNumber == 2) vtl::LoadCartridge(0, "ARC002L6");
    };
    return callback;
  }
  static ScriptedCallback* BothTapesForReading() {
    auto* callback = new ScriptedCallback;
    callback->script = [](ScriptedCallback& c) {
      // Direction 0 is a request from the reader. Volume 1 gets ARC001L6 and any other volume gets
      // ARC002L6.
      if (c.direction == 0 && c.kind == kTapeInsertTape) vtl::LoadCartridge(0, c.volumeNumber == 1 ? "ARC001L6" : "ARC002L6");
    };
    return callback;
  }
  // After a flush the writer refuses further data until this request is made. The padding returned
  // is the gap in archive offsets between the end of the flushed data and the start of resumed
  // data, which the reading tests add in.
  static std::uint64_t TakePadding(TapeArchiveWriter& writer) {
    write_padding_ioctl padding;
    padding.code = kRequestWritePadding;
    writer.IOCTL(&padding);
    EXPECT_EQ(padding.one, 1u);
    return padding.padding;
  }
  // Expects the data records of `barcode` up to its first filemark to be blocks of `block`
  // bytes that hold the volume header and then `size` bytes equal to `bytes`.
  static void ExpectVolumeData(const std::string& barcode, std::uint32_t block, const std::uint8_t* bytes,
                               std::size_t size) {
    std::string stream;
    // Joins the volume's data records up to the first filemark. Each record must be exactly one
    // block, so a short or long record fails here.
    for (const auto& object : vtl::TapeContents(barcode)) {
      if (object.filemark) break;
      ASSERT_EQ(object.data.size(), block);
      stream += object.data;
    }
    // The volume header takes the first 32 bytes of the stream, so archive data is compared from
    // there.
    ASSERT_GE(stream.size(), size + kVolumeHeaderSize);
    EXPECT_EQ(0, std::memcmp(stream.data() + kVolumeHeaderSize, bytes, size));
  }
  // Expects the transfers from `first` on into or out of [begin, begin + size), which holds
  // the archive bytes from `offset` on, to be exactly the whole blocks of the volume that
  // range covers, in order.
  static void ExpectWholeBlocksOnly(const std::vector<CountingDrive::Transfer>& transfers, std::size_t first,
                                    const std::uint8_t* begin, std::uint64_t offset, std::uint64_t size,
                                    std::uint32_t block) {
    // Archive offset o lies at tape byte o + 32 on the first volume. from rounds the start up to a
    // block boundary and to rounds the end down. Example: 16384-byte blocks, offset 16352 and size
    // 49152 give from = 16384 and to = 65536, three whole blocks.
    const std::uint64_t from = (offset + kVolumeHeaderSize + block - 1) / block * block;
    const std::uint64_t to = (offset + size + kVolumeHeaderSize) / block * block;
    // The address of the first whole block in the caller's buffer. In the example, begin + (16384
    // - 32 - 16352) = begin.
    const std::uint8_t* next = begin + (from - kVolumeHeaderSize - offset);
    std::uint64_t moved = 0;
    // Each transfer must start where the previous one ended, so the whole blocks form one
    // contiguous run in the buffer.
    for (const auto& transfer : CountingDrive::Within(transfers, first, begin, begin + size)) {
      EXPECT_EQ(transfer.at, next);
      next = transfer.at + transfer.size;
      moved += transfer.size;
    }
    // When to ≤ from the range holds no whole block, and every byte of it must go through the
    // cache.
    EXPECT_EQ(moved, to > from ? to - from : 0);
  }
  static std::vector<std::uint8_t> ReadAt(TapeArchiveReader& reader, std::uint64_t offset, std::size_t size) {
    // Positions first, then shrinks to what was read, so a short read shows up as a shorter vector
    // in comparisons.
    std::vector<std::uint8_t> out(size);
    reader.Seek(offset);
    std::uint64_t done = 0;
    reader.Read(out.data(), size, done);
    out.resize(done);
    return out;
  }

  std::optional<vtl::FastTimeScope> fastTime_;
};

TEST_F(TapeArchiveTest, FlushOfAnEmptyArchiveFillsOneBlock) {
  auto writer = NewWriter(65536, 65536);
  ASSERT_TRUE(writer);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError());
  const auto tape = vtl::TapeContents("ARC001L6");
  // The flush writes one block holding the header, the footer and nothing else, then a filemark.
  ASSERT_EQ(tape.size(), 2u);
  ASSERT_EQ(tape[0].data.size(), 65536u);
  EXPECT_TRUE(tape[1].filemark);
  const std::string& block = tape[0].data;
  VolumeHeader header;
  std::memcpy(&header, block.data(), 32);
  EXPECT_FALSE(CheckVolumeHeader(header).Failed());
  EXPECT_EQ(header.volumeNumber, 1u);
  // An empty archive leaves zeros from byte 32 up to 65536 - 44. There the single 12-byte record
  // starts, just before the 32-byte reversed header.
  EXPECT_TRUE(std::all_of(block.begin() + 32, block.begin() + 65536 - 44, [](char c) { return c == 0; }));
  VolumeRecord record;
  std::memcpy(&record, block.data() + 65536 - 44, 12);
  EXPECT_EQ(record.volumeId, header.volumeId);
  // The record of the empty volume counts 0 data bytes.
  EXPECT_EQ(std::uint64_t{record.size}, 0u);
  std::string reversed(block.end() - 32, block.end());
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(reversed, block.substr(0, 32));

  std::uint32_t info[2] = {};
  get_media_info_ioctl gmio;
  gmio.code = kRequestGetMediaInfo;
  gmio.info = info;
  writer->IOCTL(&gmio);
  // info[0] equals the number of objects written so far, the block and the filemark, as
  // tape.size() shows. info[1] is the block size.
  EXPECT_EQ(info[0], 2u);
  EXPECT_EQ(info[1], 65536u);
  // The padding of an empty archive is 2 × 65536 - 32 = 131040 archive offsets before any resumed
  // data.
  EXPECT_EQ(TakePadding(*writer), 2u * 65536 - 32);

  // The empty archive reads back: no bytes.
  writer.reset();
  Common::Error error;
  auto reader = NewReader(error);
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  EXPECT_EQ(reader->Size(), 0u);
  EXPECT_TRUE(ReadAt(*reader, 0, 10).empty());
  EXPECT_FALSE(reader->HasPendingError());
}

TEST_F(TapeArchiveTest, HundredBytesInOneKibibyteBlock) {
  auto writer = NewWriter(1024, 1024);
  const auto data = Pattern(100, 1);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  EXPECT_EQ(written, 100u);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError());
  const auto tape = vtl::TapeContents("ARC001L6");
  ASSERT_EQ(tape.size(), 2u);
  const std::string& block = tape[0].data;
  ASSERT_EQ(block.size(), 1024u);
  EXPECT_EQ(0, std::memcmp(block.data() + 32, data.data(), 100));
  // 1024 = 32 header + 100 data + 848 zero padding + 12-byte record + 32 reversed header, so the
  // record starts at byte 980.
  EXPECT_TRUE(std::all_of(block.begin() + 132, block.begin() + 132 + 848, [](char c) { return c == 0; }));
  VolumeRecord record;
  std::memcpy(&record, block.data() + 980, 12);
  EXPECT_EQ(std::uint64_t{record.size}, 100u);
  writer.reset();

  Common::Error error;
  auto reader = NewReader(error);
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  EXPECT_EQ(reader->Size(), 100u);
  // A 200-byte request returns only the 100 archive bytes. A read at the end returns none, and
  // neither raises an error.
  EXPECT_EQ(ReadAt(*reader, 0, 200), data);
  EXPECT_EQ(ReadAt(*reader, 100, 10).size(), 0u);
  EXPECT_FALSE(reader->HasPendingError());
}

TEST_F(TapeArchiveTest, LimitsAreChecked) {
  const struct {
    std::uint32_t maxBlock, block, line;
  } cases[] = {{2 << 20, 65536, 91}, {65536, 16, 95}, {65536, 131072, 98}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::uint32_t limits[2] = {c.maxBlock, c.block};
    Common::Error error;
    EXPECT_FALSE(CreateTapeArchiveWriter(NewDrive(), nullptr, 1, error, limits));
    EXPECT_EQ(error.GetCode(), Common::kErrorFileCorrupted);
    EXPECT_EQ(Line(error), c.line);
  }
  Common::Error error;
  // Null limits take both sizes from the drive.
  auto writer = CreateTapeArchiveWriter(NewDrive(), nullptr, 1, error, nullptr);
  ASSERT_TRUE(writer);
  writer->Flush();
  std::uint32_t info[2] = {};
  get_media_info_ioctl gmio;
  gmio.code = kRequestGetMediaInfo;
  gmio.info = info;
  writer->IOCTL(&gmio);
  EXPECT_EQ(info[1], 65536u);  // the drive's preferred size
}

TEST_F(TapeArchiveTest, WritingResumesAfterAFlushPoint) {
  // BIG001L6 has no early warning, so all three flush points stay on one volume.
  vtl::LoadCartridge(0, "BIG001L6");
  auto* callback = new ScriptedCallback;
  auto writer = NewWriter(65536, 16384, callback);
  const auto first = Pattern(300000, 2), second = Pattern(200000, 3), third = Pattern(5000, 4);
  std::uint64_t written = 0;
  writer->Write(first.data(), first.size(), written);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError());
  // Writing again needs the padding request first.
  writer->Write(second.data(), second.size(), written);
  // The refused write stores nothing and leaves kErrorNotSupported pending.
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(writer->TakePendingError().GetCode(), Common::kErrorNotSupported);
  // The padding request makes writing possible again, and the next write goes on after the first
  // flush point.
  const std::uint64_t padding1 = TakePadding(*writer);
  writer->Write(second.data(), second.size(), written);
  EXPECT_EQ(written, second.size());
  writer->Flush();
  const std::uint64_t padding2 = TakePadding(*writer);
  writer->Write(third.data(), third.size(), written);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError());
  // Resuming after a flush point sends a kTapeResumeWriting request to the callback.
  EXPECT_TRUE(std::any_of(callback->requests.begin(), callback->requests.end(),
                          [](const auto& r) { return r.kind == kTapeResumeWriting; }));
  writer.reset();

  Common::Error error;
  // The reader runs over a CountingDrive, so the later checks can count and place drive reads.
  auto drive = std::make_shared<CountingDrive>(NewDrive());
  auto reader = NewReader(error, nullptr, drive);
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  // Archive offsets of the resumed data: each flush's padding comes after its data.
  const std::uint64_t second_start = first.size() + padding1;
  const std::uint64_t third_start = second_start + second.size() + padding2;
  EXPECT_EQ(reader->Size(), third_start + third.size());
  EXPECT_EQ(ReadAt(*reader, 0, first.size()), first);
  EXPECT_EQ(ReadAt(*reader, second_start, second.size()), second);
  EXPECT_EQ(ReadAt(*reader, third_start, third.size()), third);

  // The boundaries: the start of the volume, then the end of each flush point's data.
  set_next_boundary_ioctl next;
  next.code = kRequestNextBoundary;
  // toFirst 1 moves to the first boundary, offset 0. With toFirst 0, each request moves to the end
  // of the next flush point's data.
  next.toFirst = 1;
  reader->IOCTL(&next);
  EXPECT_EQ(reader->SeekRel(0), 0u);
  next.toFirst = 0;
  const std::uint64_t expected[] = {first.size(), second_start + second.size(), third_start + third.size()};
  for (std::uint64_t boundary : expected) {
    reader->IOCTL(&next);
    EXPECT_EQ(reader->SeekRel(0), boundary);
  }
  reader->IOCTL(&next);
  // There is no fourth boundary, so the request leaves an error pending.
  EXPECT_EQ(Line(reader->TakePendingError()), 763u);

  // Past the padding, footer and filemark after the first flush point.
  reader->Seek(first.size());
  // From the end of the first data, skipping the padding lands where the second data starts.
  file_request skip{kRequestSkipPadding};
  reader->IOCTL(&skip);
  ASSERT_FALSE(reader->HasPendingError());
  EXPECT_EQ(reader->SeekRel(0), second_start);

  // A read inside the one-block path stops at a filemark.
  reader->Seek(second_start - 100);
  std::vector<std::uint8_t> out(1000);
  std::uint64_t done = 0;
  reader->Read(out.data(), out.size(), done);
  // The 1000-byte request comes back short at the filemark without raising an error.
  EXPECT_LT(done, out.size());
  EXPECT_FALSE(reader->HasPendingError());

  // Whole aligned blocks go straight into the buffer with one drive call.
  alignas(16) static std::uint8_t aligned[65536 + 64];
  const std::uint64_t blockStart = 16384 * 4 - 32;  // tape byte 65536: a block boundary
  reader->Seek(blockStart);
  drive->reads.clear();
  // 32768 bytes from a block boundary are exactly two whole blocks. They reach the drive as a
  // single read of 32768 bytes into aligned.
  reader->Read(aligned, 32768, done);
  EXPECT_EQ(done, 32768u);
  ASSERT_EQ(drive->reads.size(), 1u);
  EXPECT_EQ(drive->reads[0], 32768u);
  EXPECT_EQ(0, std::memcmp(aligned, first.data() + blockStart, 32768));
  // Ten bytes come through the cache; the next ten need no drive access.
  reader->Seek(0);
  drive->reads.clear();
  std::uint8_t ten[10];
  // This read brings the first block into the cache with one drive read, and the next ten bytes
  // come from that block.
  reader->Read(ten, 10, done);
  EXPECT_EQ(0, std::memcmp(ten, first.data(), 10));
  reader->Read(ten, 10, done);
  EXPECT_EQ(0, std::memcmp(ten, first.data() + 10, 10));
  EXPECT_EQ(drive->reads.size(), 1u);

  std::uint32_t info[2] = {};
  tape_drive_request gmio;
  gmio.code = kRequestGetMediaInfo;
  gmio.pointer = info;
  reader->IOCTL(&gmio);
  // info[1] reports the archive's 16384-byte blocks. info[0] is kept below as the saved position.
  EXPECT_EQ(info[1], 16384u);
  reader.reset();
  drive.reset();

  // The saved position leads straight to the last footer.
  TapeMediaInfo media{info[0], info[1], 0};
  // The new reader is built from the saved info instead of by analysing the tape.
  auto restored = CreateTapeArchiveReader(NewDrive(), nullptr, error, &media);
  ASSERT_TRUE(restored) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  EXPECT_EQ(restored->Size(), third_start + third.size());
  EXPECT_EQ(ReadAt(*restored, second_start, second.size()), second);
}

TEST_F(TapeArchiveTest, ArchiveAcrossThreeTapes) {
  auto* callback = new ScriptedCallback;
  const char* next[] = {"ARC002L6", "ARC003L6"};
  callback->script = [&next](ScriptedCallback& c) {
    // Volume 2 gets ARC002L6 and volume 3 gets ARC003L6, indexed by volumeNumber - 2.
    if (c.direction == 1 && c.kind == kTapeInsertTape && c.volumeNumber >= 2) vtl::LoadCartridge(0, next[c.volumeNumber - 2]);
  };
  auto writer = NewWriter(65536, 65536, callback);
  // Each of the first two tapes takes 15 × 65536 - 32 = 983008 bytes, leaving 333984 for the
  // third.
  const auto data = Pattern(2300000, 5);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  EXPECT_EQ(written, data.size());
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError()) << Common::Utf16ToUtf8(Common::FormatErrorText(writer->GetPendingError()));
  const auto nextVolumes = std::count_if(callback->requests.begin(), callback->requests.end(),
                                         [](const auto& r) { return r.kind == kTapeNextVolume; });
  // Two changes of volume, one for each tape after the first.
  EXPECT_EQ(nextVolumes, 2);
  writer.reset();
  EXPECT_EQ(vtl::DriveCartridge(0), "ARC003L6");

  auto* readCallback = new ScriptedCallback;
  const char* tapes[] = {"ARC001L6", "ARC002L6", "ARC003L6"};
  readCallback->script = [&tapes](ScriptedCallback& c) {
    if (c.direction == 0 && c.kind == kTapeInsertTape) {
      vtl::LoadCartridge(0, tapes[c.volumeNumber - 1]);
      // answer 0 lets the reader go on with the tape just loaded.
      c.answer = 0;
    }
  };
  Common::Error error;
  auto reader = NewReader(error, readCallback);
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  EXPECT_EQ(reader->Size(), data.size());
  get_volume_bounds_ioctl bounds;
  bounds.code = kRequestGetVolumeBounds;
  reader->Seek(0);
  reader->IOCTL(&bounds);
  // Offset 0 lies on volume 1, which starts at archive offset 0.
  EXPECT_EQ(bounds.start, 0u);
  EXPECT_EQ(bounds.length, 15u * 65536 - 32);  // the tape ended after 15 blocks
  // A request spanning all three volumes: the part on the tape in the drive comes first.
  EXPECT_EQ(ReadAt(*reader, 0, data.size()), data);
  EXPECT_FALSE(reader->HasPendingError());
  // At the archive's end no volume holds the position, so the bounds request fails.
  reader->Seek(data.size());
  reader->IOCTL(&bounds);
  EXPECT_EQ(Line(reader->TakePendingError()), 704u);
}

TEST_F(TapeArchiveTest, DataThatMissesTheFooterMovesToTheNextVolume) {
  auto* callback = SecondTapeForWriting();
  auto writer = NewWriter(65536, 65536, callback);
  // The first tape takes 15 blocks: 983008 archive bytes after the header. 22 more bytes
  // fit in the cache but the footer behind them does not fit on the tape.
  const auto data = Pattern(983008 + 22, 11);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError()) << Common::Utf16ToUtf8(Common::FormatErrorText(writer->GetPendingError()));
  writer.reset();
  EXPECT_EQ(vtl::DriveCartridge(0), "ARC002L6");

  auto* readCallback = BothTapesForReading();
  Common::Error error;
  auto reader = NewReader(error, readCallback);
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  EXPECT_EQ(reader->Size(), data.size());
  get_volume_bounds_ioctl bounds;
  bounds.code = kRequestGetVolumeBounds;
  // The last byte lies on volume 2, whose 22 bytes start right after the 983008 bytes of volume 1.
  reader->Seek(data.size() - 1);
  reader->IOCTL(&bounds);
  EXPECT_EQ(bounds.start, 983008u);
  EXPECT_EQ(bounds.length, 22u);
  // The whole archive reads back across the change of volume.
  EXPECT_EQ(ReadAt(*reader, 0, data.size()), data);
}

// Data that fills the first tape exactly: the footer falls to the second, whose volume
// record is 0 bytes long. The reader skips the empty volume.
TEST_F(TapeArchiveTest, FooterAloneOnTheNextVolume) {
  auto* callback = SecondTapeForWriting();
  auto writer = NewWriter(65536, 65536, callback);
  const auto data = Pattern(983008, 15);  // 15 blocks of 64 KiB after the header
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError()) << Common::Utf16ToUtf8(Common::FormatErrorText(writer->GetPendingError()));
  writer.reset();
  // Only the footer moved to the second tape.
  ASSERT_EQ(vtl::DriveCartridge(0), "ARC002L6");

  auto* readCallback = BothTapesForReading();
  Common::Error error;
  auto reader = NewReader(error, readCallback);
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  EXPECT_EQ(reader->Size(), data.size());
  // A request 100 bytes past the end still returns exactly the data; the empty second volume adds
  // nothing.
  EXPECT_EQ(ReadAt(*reader, 0, data.size() + 100), data);
  // The last ten bytes come from volume 1, although the last footer lies on volume 2.
  EXPECT_EQ(ReadAt(*reader, data.size() - 10, 100), std::vector<std::uint8_t>(data.end() - 10, data.end()));
  EXPECT_FALSE(reader->HasPendingError());
}

TEST_F(TapeArchiveTest, NextVolumeAnswerThatStopsLeavesCanceledPending) {
  auto* callback = new ScriptedCallback;
  callback->script = [](ScriptedCallback& c) {
    // answer 1 to the next-volume request stops the archive instead of offering a tape.
    if (c.direction == 1 && c.kind == kTapeNextVolume) c.answer = 1;
  };
  auto writer = NewWriter(65536, 65536, callback);
  const auto data = Pattern(1200000, 16);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  // The write stops once the first tape is full.
  EXPECT_LT(written, data.size());
  const Common::Error error = writer->TakePendingError();
  EXPECT_EQ(error.GetCode(), Common::kErrorCanceled);
  EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()), "Canceled.");
  // Neither a later write nor a flush reports success for the archive without a footer.
  writer->Write(data.data(), 10, written);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(writer->TakePendingError().GetCode(), Common::kErrorCanceled);
  writer->Flush();
  EXPECT_EQ(writer->TakePendingError().GetCode(), Common::kErrorCanceled);
}

TEST_F(TapeArchiveTest, BlockSizeWithoutRoomAfterTheHeaderIsRefusedAtMount) {
  // A drive whose largest block is 32 bytes: a block no larger than the volume header leaves no
  // room for archive data.
  vtl::LoadLibraryText(R"({"drives": [{"st": 0, "sg": 0, "min_block": 1, "max_block": 32}],
                           "cartridges": [{"barcode": "ARC001L6", "drive": 0, "loaded": true}]})",
                       "tiny blocks");
  Common::Error error;
  auto writer = CreateTapeArchiveWriter(NewDrive(), nullptr, 1, error, nullptr);
  // Creation succeeds; the block size is refused only when the first volume is started, here
  // during the write and flush.
  ASSERT_TRUE(writer) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  const auto data = Pattern(100, 17);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  const Common::Error failure = writer->TakePendingError();
  EXPECT_EQ(failure.GetCode(), Common::kErrorFileCorrupted) << Common::Utf16ToUtf8(Common::FormatErrorText(failure));
  // Nothing reaches the tape, not even the header.
  EXPECT_TRUE(vtl::TapeContents("ARC001L6").empty());
}

TEST_F(TapeArchiveTest, InputOutputErrorWhileReadingAFooterStaysTheReason) {
  auto writer = NewWriter(4096, 4096);
  const auto data = Pattern(10000, 18);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError());
  writer.reset();
  // The first read finds the block size; the second reads the footer.
  vtl::AddFault(R"({"on": "read", "nth": 2, "errno": "EIO"})");
  Common::Error error;
  EXPECT_FALSE(NewReader(error));
  // The device's read error is what gets reported, not a missing or corrupted footer.
  EXPECT_EQ(error.GetCode(), Common::kErrorFileRead) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  vtl::ClearFaults();
}

// An empty flush segment (a flush with no data since the previous one) between two with data.
TEST_F(TapeArchiveTest, PositioningAtAnEmptyFlushSegment) {
  vtl::LoadCartridge(0, "BIG001L6");
  auto writer = NewWriter(16384, 16384);
  const auto first = Pattern(20000, 19), third = Pattern(30000, 20);
  std::uint64_t written = 0;
  writer->Write(first.data(), first.size(), written);
  writer->Flush();
  const std::uint64_t padding1 = TakePadding(*writer);
  // A second flush with nothing written since the first makes an empty segment.
  writer->Flush();
  const std::uint64_t padding2 = TakePadding(*writer);
  writer->Write(third.data(), third.size(), written);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError());
  writer.reset();
  // second is where the empty segment sits; thirdStart adds that segment's padding.
  const std::uint64_t second = first.size() + padding1, thirdStart = second + padding2;

  Common::Error error;
  auto reader = NewReader(error);
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  ASSERT_EQ(reader->Size(), thirdStart + third.size());
  const struct {
    const char* name;
    std::uint64_t code;
    std::uint64_t from, to;
  } cases[] = {
      {"SPDG after the first data", kRequestSkipPadding, first.size(), second},
      {"SPDG at the empty segment", kRequestSkipPadding, second, thirdStart},
      {"STNF inside the first data", kRequestNextFilemark, 100, second},
      {"STNF at the empty segment", kRequestNextFilemark, second, thirdStart},
  };
  // Each case seeks, makes its request and expects to land at to. SPDG is the skip-padding request
  // and STNF the next-filemark request.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    reader->Seek(k.from);
    file_request request{k.code};
    reader->IOCTL(&request);
    ASSERT_FALSE(reader->HasPendingError())
        << Common::Utf16ToUtf8(Common::FormatErrorText(reader->TakePendingError()));
    EXPECT_EQ(reader->SeekRel(0), k.to);
    // Landing at thirdStart must leave the reader ready for the third data, whichever request got
    // there.
    if (k.to == thirdStart) {
      std::vector<std::uint8_t> out(third.size());
      std::uint64_t done = 0;
      reader->Read(out.data(), out.size(), done);
      EXPECT_EQ(out, third);
    }
  }
}

TEST_F(TapeArchiveTest, FailedReturnToTheResumePositionStopsTheArchive) {
  auto writer = NewWriter(65536, 16384);
  const auto data = Pattern(70000, 12);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  // After the padding request, the next write first has to move back to the resume position.
  TakePadding(*writer);
  // The injected fault makes that move fail with EIO.
  vtl::AddFault(R"({"on": "mtop", "mt_op": 22, "errno": "EIO", "times": 0})");
  writer->Write(data.data(), data.size(), written);
  const Common::Error error = writer->TakePendingError();
  // The failed move is reported as a seek error.
  EXPECT_EQ(error.GetCode(), Common::kErrorFileSeek);
  vtl::ClearFaults();
  // Stopped: neither a retry of the move nor any block reaches the tape.
  const std::size_t before = vtl::TapeContents("ARC001L6").size();
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  EXPECT_EQ(vtl::TapeContents("ARC001L6").size(), before);
}

TEST_F(TapeArchiveTest, FilemarkAtTheEndOfTheTapeStartsTheNextVolumeWithoutResumePosition) {
  auto* callback = SecondTapeForWriting();
  auto writer = NewWriter(65536, 16384, callback);
  const auto first = Pattern(1000, 13), second = Pattern(5000, 14);
  std::uint64_t written = 0;
  writer->Write(first.data(), first.size(), written);
  // The filemark write at the flush fails with ENOSPC, as at the end of the tape.
  vtl::AddFault(R"({"on": "mtop", "mt_op": 5, "errno": "ENOSPC"})");
  writer->Flush();
  // The flush still succeeds, and the archive goes on with the next volume.
  ASSERT_FALSE(writer->HasPendingError());
  // Filled with 9 so the check shows that the request wrote 0.
  std::uint32_t info[2] = {9, 9};
  get_media_info_ioctl gmio;
  gmio.code = kRequestGetMediaInfo;
  gmio.info = info;
  writer->IOCTL(&gmio);
  EXPECT_EQ(info[0], 0u);  // nothing to return to on the next tape
  // With no gap to skip, the padding is 0, so the second data follows the first directly in
  // archive offsets.
  EXPECT_EQ(TakePadding(*writer), 0u);
  writer->Write(second.data(), second.size(), written);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError());
  // The next tape starts fresh, so no resume request is made.
  EXPECT_FALSE(std::any_of(callback->requests.begin(), callback->requests.end(),
                           [](const auto& r) { return r.kind == kTapeResumeWriting; }));
  writer.reset();  // deletes the callback

  auto* readCallback = BothTapesForReading();
  Common::Error error;
  auto reader = NewReader(error, readCallback);
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  // The sizes add with no padding between the two flush points.
  EXPECT_EQ(reader->Size(), first.size() + second.size());
  std::vector<std::uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(ReadAt(*reader, 0, expected.size()), expected);
}

TEST_F(TapeArchiveTest, FilemarkFailureInTheEarlyWarningZoneEndsTheVolume) {
  auto* callback = SecondTapeForWriting();
  auto writer = NewWriter(65536, 65536, callback);
  // With its footer the first flush fills 15 blocks: the filemark lies in the early warning.
  const auto first = Pattern(14 * 65536 + 32768, 15), second = Pattern(5000, 16);
  std::uint64_t written = 0;
  writer->Write(first.data(), first.size(), written);
  ASSERT_FALSE(writer->HasPendingError());
  // The filemark write fails with EIO while the tape is in its early warning zone.
  vtl::AddFault(R"({"on": "mtop", "mt_op": 5, "errno": "EIO"})");
  writer->Flush();
  // Near the end of the tape this failure ends the volume and asks for the next one, instead of
  // failing the flush.
  ASSERT_FALSE(writer->HasPendingError());
  EXPECT_TRUE(std::any_of(callback->requests.begin(), callback->requests.end(),
                          [](const auto& r) { return r.kind == kTapeNextVolume; }));
  // The data goes on at the next volume, so there is no gap to skip.
  EXPECT_EQ(TakePadding(*writer), 0u);
  writer->Write(second.data(), second.size(), written);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError());
  EXPECT_EQ(vtl::DriveCartridge(0), "ARC002L6");
  writer.reset();

  Common::Error error;
  auto reader = NewReader(error, BothTapesForReading());
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  std::vector<std::uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(reader->Size(), expected.size());
  EXPECT_EQ(ReadAt(*reader, 0, expected.size()), expected);
}

TEST_F(TapeArchiveTest, FilemarkFailureMidTapeIsAWriteErrorThatStopsTheArchive) {
  auto* callback = SecondTapeForWriting();
  auto writer = NewWriter(65536, 16384, callback);
  const auto data = Pattern(70000, 17);
  std::uint64_t written = 0;
  // 70000 bytes in 16384-byte blocks end mid-tape, far from the early warning.
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  TakePadding(*writer);
  writer->Write(data.data(), data.size(), written);
  ASSERT_FALSE(writer->HasPendingError());
  const std::size_t asked = callback->requests.size();
  vtl::AddFault(R"({"on": "mtop", "mt_op": 5, "errno": "EIO"})");
  writer->Flush();
  const Common::Error error = writer->TakePendingError();
  // Away from the early warning, the same failure is a write error, and IsPosixIoError holds for
  // it.
  EXPECT_EQ(error.GetCode(), Common::kErrorFileWrite);
  EXPECT_TRUE(IsPosixIoError(error));
  vtl::ClearFaults();
  // Stopped: nothing more reaches the tape behind the missing filemark.
  const std::size_t before = vtl::TapeContents("ARC001L6").size();
  writer->Flush();
  // The error already taken is not raised again; the writer simply does nothing more.
  EXPECT_FALSE(writer->HasPendingError()) << Common::Utf16ToUtf8(Common::FormatErrorText(writer->GetPendingError()));
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  EXPECT_EQ(vtl::TapeContents("ARC001L6").size(), before);
  // Not the end of the volume: nothing is asked of the user, no other tape goes in.
  EXPECT_EQ(callback->requests.size(), asked);
  EXPECT_EQ(vtl::DriveCartridge(0), "ARC001L6");
}

TEST_F(TapeArchiveTest, WithoutCallbackTheFullTapeIsRefusedAsNextVolume) {
  auto writer = NewWriter(65536, 65536);
  const auto data = Pattern(1200000, 6);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  const Common::Error error = writer->TakePendingError();
  // With no callback to ask for another tape, the full tape ends the write as disk full.
  EXPECT_EQ(error.GetCode(), Common::kErrorDiskFull);
  EXPECT_EQ(Line(error), 308u);
}

TEST_F(TapeArchiveTest, ReadingAnotherVolumeWithoutCallbackFails) {
  auto* callback = SecondTapeForWriting();
  auto writer = NewWriter(65536, 65536, callback);
  const auto data = Pattern(1200000, 7);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError());
  writer.reset();

  Common::Error error;
  // After writing, the drive holds ARC002L6, the last volume. Reading offset 0 needs volume 1 and,
  // with no callback, fails as not found.
  auto reader = NewReader(error);
  ASSERT_TRUE(reader);
  std::uint8_t byte;
  // done starts at 7 to show that the failed read sets it to 0.
  std::uint64_t done = 7;
  reader->Read(&byte, 1, done);
  EXPECT_EQ(done, 0u);
  const Common::Error failure = reader->TakePendingError();
  EXPECT_EQ(failure.GetCode(), Common::kErrorFileNotFound);
  EXPECT_EQ(Line(failure), 847u);
  reader.reset();

  // A callback that cancels: its reason, or "Canceled." when it cleared it.
  for (bool clear : {false, true}) {
    SCOPED_TRACE(clear);
    // Each run starts with the last volume in the drive.
    vtl::LoadCartridge(0, "ARC002L6");
    auto* cancel = new ScriptedCallback;
    cancel->script = [clear](ScriptedCallback& c) {
      // answer 1 cancels the insert request. Clearing the reason makes the reader report Canceled
      // instead of the reason it was given.
      c.answer = 1;
      if (clear) c.reason = Common::Error();
    };
    auto canceled = NewReader(error, cancel);
    ASSERT_TRUE(canceled);
    canceled->Read(&byte, 1, done);
    EXPECT_EQ(canceled->TakePendingError().GetCode(), clear ? Common::kErrorCanceled : Common::kErrorFileNotFound);
  }
}

TEST_F(TapeArchiveTest, InputOutputErrorIsRetriedWhenTheCallbackSaysSo) {
  auto* callback = new ScriptedCallback;
  callback->script = [](ScriptedCallback& c) {
    // answer 0 to an I/O error that carries a reason asks the writer to retry.
    if (c.kind == kTapeIoError && c.reason.Failed()) c.answer = 0;
  };
  auto writer = NewWriter(65536, 16384, callback);
  // The third write to the drive fails with EIO.
  vtl::AddFault(R"({"on": "write", "nth": 3, "errno": "EIO"})");
  const auto data = Pattern(500000, 8);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  ASSERT_FALSE(writer->HasPendingError());
  EXPECT_TRUE(std::any_of(callback->requests.begin(), callback->requests.end(),
                          [](const auto& r) { return r.kind == kTapeIoError && r.reason == Common::kErrorFileWrite; }));
  writer.reset();
  Common::Error error;
  auto reader = NewReader(error);
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  // After the retry every byte reads back, so no block was lost or written twice.
  EXPECT_EQ(ReadAt(*reader, 0, data.size()), data);
}

TEST_F(TapeArchiveTest, InputOutputErrorCanceledStopsTheArchive) {
  for (bool clear : {true, false}) {
    SCOPED_TRACE(clear);
    // Each run writes to a cartridge of its own.
    const char* barcode = clear ? "ARC001L6" : "ARC002L6";
    vtl::LoadCartridge(0, barcode);
    auto* callback = new ScriptedCallback;
    callback->script = [clear](ScriptedCallback& c) {
      if (c.kind == kTapeIoError && c.reason.Failed()) {
        c.answer = 1;
        if (clear) c.reason = Common::Error();
      }
      if (c.kind == kTapeInsertTape && c.reason.Failed()) c.answer = 1;  // no other tape to offer
    };
    auto writer = NewWriter(65536, 16384, callback);
    vtl::AddFault(R"({"on": "write", "nth": 3, "errno": "EIO"})");
    const auto data = Pattern(500000, 9);
    std::uint64_t written = 0;
    writer->Write(data.data(), data.size(), written);
    // With the reason cleared the stop is Canceled; with it kept, the write error itself stays
    // pending.
    EXPECT_EQ(writer->GetPendingError().GetCode(), clear ? Common::kErrorCanceled : Common::kErrorFileWrite);
    writer->TakePendingError();
    const std::size_t before = vtl::TapeContents(barcode).size();
    writer->Flush();  // stopped: nothing more reaches the tape
    EXPECT_EQ(vtl::TapeContents(barcode).size(), before);
    // The stopped writer's flush raises no new error after the first one was taken.
    EXPECT_FALSE(writer->HasPendingError());
    vtl::ClearFaults();
  }
}

TEST_F(TapeArchiveTest, AnalysisRefusals) {
  Common::Error error;
  {
    SCOPED_TRACE("empty tape");
    // ARC001L6 holds nothing at this point, so the analysis finds no header.
    EXPECT_FALSE(NewReader(error));
    EXPECT_EQ(error.GetCode(), Common::kErrorFileNotFound);
    EXPECT_EQ(Line(error), 169u);
  }
  {
    SCOPED_TRACE("foreign data");
    // One 64 KiB block of 'z' and a filemark: a data block without a header of this format.
    vtl::SetTapeContents("ARC001L6", {{false, std::string(65536, 'z')}, {true, ""}});
    EXPECT_FALSE(NewReader(error));
    // The refusal has its own code and text, with the corrupted-file error kept as its reason.
    EXPECT_EQ(error.GetCode(), 0x2870002u);
    EXPECT_EQ(Common::Utf16ToUtf8(error.GetText()), "The tape contains data written with a third-party software.");
    ASSERT_NE(error.GetHead()->reason, nullptr);
    EXPECT_EQ(error.GetHead()->reason->code, Common::kErrorFileCorrupted);
  }
  {
    SCOPED_TRACE("block length not a power of two");
    // A 3000-byte block is refused because its length is not a power of two.
    vtl::SetTapeContents("ARC001L6", {{false, std::string(3000, 'z')}});
    EXPECT_FALSE(NewReader(error));
    EXPECT_EQ(Line(error), 177u);
  }
  {
    SCOPED_TRACE("media info");
    // Saved media info is refused too, and a block size of 3000 counts as invalid usage.
    TapeMediaInfo media{1, 65536, 0};
    EXPECT_FALSE(CreateTapeArchiveReader(NewDrive(), nullptr, error, &media));
    EXPECT_EQ(Line(error), 262u);
    media = {5, 3000, 0};
    EXPECT_FALSE(CreateTapeArchiveReader(NewDrive(), nullptr, error, &media));
    EXPECT_EQ(error.GetCode(), Common::kErrorInvalidUsage);
  }
}

TEST_F(TapeArchiveTest, FooterWithoutFilemarkAtTheEndOfData) {
  auto writer = NewWriter(4096, 4096);
  const auto data = Pattern(10000, 10);
  std::uint64_t written = 0;
  writer->Write(data.data(), data.size(), written);
  writer->Flush();
  writer.reset();
  auto tape = vtl::TapeContents("ARC001L6");
  ASSERT_TRUE(tape.back().filemark);
  tape.pop_back();
  // The tape now reaches end of data right after the footer, with no filemark behind it.
  vtl::SetTapeContents("ARC001L6", tape);
  Common::Error error;
  auto reader = NewReader(error);
  ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  EXPECT_EQ(ReadAt(*reader, 0, data.size()), data);
  std::uint32_t info[2] = {};
  tape_drive_request gmio;
  gmio.code = kRequestGetMediaInfo;
  gmio.pointer = info;
  reader->IOCTL(&gmio);
  EXPECT_EQ(info[0], tape.size());  // the end-of-data block
}

TEST_F(TapeArchiveTest, UnsupportedFileOperations) {
  auto writer = NewWriter(65536, 65536);
  // Seeking to the current position 0 is allowed; any other position is refused with a pending
  // error.
  EXPECT_EQ(writer->Seek(0), 0u);
  EXPECT_EQ(writer->SeekRel(0), 0u);
  EXPECT_EQ(writer->Size(), 0u);
  EXPECT_FALSE(writer->HasPendingError());
  writer->Seek(5);
  EXPECT_EQ(Line(writer->TakePendingError()), 812u);
  std::uint64_t count = 9;
  char byte;
  // Reading is refused and the count set to 0.
  writer->Read(&byte, 1, count);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Line(writer->TakePendingError()), 806u);
  std::uint8_t header[64];
  get_media_header_ioctl get;
  get.code = kRequestGetMediaHeader;
  get.destination = header;
  // 64 bytes are offered; the size comes back as the 32 header bytes copied.
  get.size = 64;
  writer->IOCTL(&get);
  EXPECT_EQ(get.size, 32u);
  VolumeHeader copy;
  std::memcpy(&copy, header, 32);
  EXPECT_FALSE(CheckVolumeHeader(copy).Failed());
}

// Whole blocks go to the drive straight from the caller's buffer and come back straight
// into it: the cache carries the first block of a tape (with the volume header) and the
// parts of blocks at the edges of each request. The blocks on tape are the same either way.
TEST_F(TapeArchiveTest, WholeBlocksSkipTheCache) {
  vtl::LoadCartridge(0, "BIG001L6");
  // Three block sizes, up to the 1 MiB largest block the limits allow.
  for (const std::uint32_t block : {16384u, 65536u, 1048576u}) {
    SCOPED_TRACE(block);
    auto drive = std::make_shared<CountingDrive>(NewDrive());
    const std::uint32_t limits[2] = {1u << 20, block};
    Common::Error error;
    auto writer = CreateTapeArchiveWriter(drive, nullptr, 1, error, limits);
    ASSERT_TRUE(writer) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
    // The first call starts the volume; the later ones start and end inside blocks or on
    // their boundaries, and some hold no whole block.
    const std::size_t calls[] = {(1u << 20) + 2 * block, 3 * block + 7, block - 1, 2, 2 * block - 32,
                                 5 * block + block / 2, 100, block, 131072, 131072, 17, 4 * block};
    std::size_t total = 0;
    for (const std::size_t n : calls) total += n;
    // Seeding with the block size gives each run its own bytes.
    const auto data = Pattern(total, block);
    std::size_t at = 0;
    for (const std::size_t n : calls) {
      SCOPED_TRACE(at);
      const std::size_t before = drive->writesFrom.size();
      std::uint64_t written = 0;
      writer->Write(data.data() + at, n, written);
      ASSERT_EQ(written, n);
      // The first call is not checked: it starts the volume, and its first block goes through the
      // cache together with the header.
      if (at != 0) ExpectWholeBlocksOnly(drive->writesFrom, before, data.data() + at, at, n, block);
      at += n;
    }
    writer->Flush();
    ASSERT_FALSE(writer->HasPendingError()) << Common::Utf16ToUtf8(Common::FormatErrorText(writer->GetPendingError()));
    writer.reset();
    drive.reset();  // closes the device for the readers
    ExpectVolumeData("BIG001L6", block, data.data(), data.size());

    // Offsets are multiples of 16, so the runs of whole blocks land at aligned addresses.
    const std::uint64_t tail = (total - 3 * block) / 16 * 16;
    const struct {
      std::uint64_t offset, size;
    } requests[] = {
        {0, total},                               // from behind the header to inside a block
        {block - 32, 3 * block},                  // from a block's start to a block's end
        {block - 32 + 16, 2 * block},             // inside a block to inside a block
        {2 * block, block - 64},                  // inside one block
        {3 * block - 32 + 48, 3 * block - 48},    // inside a block to a block's end
        {4 * block - 32, block + 16},             // a block's start to just past its end
        {tail, total - tail},                     // to the end of the archive
    };
    // Each request gets a new drive and reader, so no block cached by an earlier request can serve
    // it.
    for (const auto& request : requests) {
      SCOPED_TRACE(request.offset);
      auto readDrive = std::make_shared<CountingDrive>(NewDrive());
      auto reader = NewReader(error, nullptr, readDrive);
      ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
      std::vector<std::uint8_t> out(request.size);
      reader->Seek(request.offset);
      const std::size_t before = readDrive->readsTo.size();
      std::uint64_t done = 0;
      reader->Read(out.data(), out.size(), done);
      ASSERT_EQ(done, request.size);
      EXPECT_EQ(0, std::memcmp(out.data(), data.data() + request.offset, out.size()));
      // Only the whole blocks inside the request may be read, and they must go straight into out,
      // in order.
      ExpectWholeBlocksOnly(readDrive->readsTo, before, out.data(), request.offset, request.size, block);
    }
  }
}

// The tape ends inside a run of whole blocks sent from the caller's buffer: the blocks that
// reached it stay, the rest starts the next volume behind its header, and requests across
// the change of volume read back.
TEST_F(TapeArchiveTest, TapeEndsInsideAWriteOfWholeBlocks) {
  for (const std::uint32_t block : {16384u, 65536u, 1048576u}) {
    for (const std::size_t chunk : {std::size_t{131072}, std::size_t{0}}) {
      SCOPED_TRACE(testing::Message() << block << " bytes a block, calls of " << chunk);
      // Room for the first MiB (which passes through the cache) and a run more that ends
      // inside the second write of whole blocks.
      const std::uint32_t fits = (1u << 20) / block + 1 + std::max(2u, 327680u / block);
      // Barcodes differ per block size and chunking, since every run adds its cartridges to the
      // same loaded library.
      const std::string first = "EOT" + std::to_string(block) + (chunk ? "A" : "B"), second = first + "2";
      // The capacity is one block more than fits, with one block of early warning. For 16384-byte
      // blocks, fits = 64 + 1 + 20 = 85, so the cartridge holds 86 blocks.
      vtl::AddCartridge(R"({"barcode": ")" + first + R"(", "capacity": )" + std::to_string((fits + 1ull) * block) +
                        R"(, "early_warning": )" + std::to_string(block) + "}");
      vtl::AddCartridge(R"({"barcode": ")" + second + R"(", "capacity": 67108864})");
      vtl::LoadCartridge(0, first);
      auto* callback = new ScriptedCallback;
      callback->script = [&second](ScriptedCallback& c) {
        if (c.direction == 1 && c.kind == kTapeInsertTape && c.volumeNumber == 2) vtl::LoadCartridge(0, second);
      };
      auto drive = std::make_shared<CountingDrive>(NewDrive());
      const std::uint32_t limits[2] = {1u << 20, block};
      Common::Error error;
      auto writer = CreateTapeArchiveWriter(drive, callback, 1, error, limits);
      ASSERT_TRUE(writer) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
      // The first tape's share is fits whole blocks minus the header: 85 × 16384 - 32 = 1392608
      // for 16384-byte blocks.
      const std::size_t onFirst = std::size_t{fits} * block - kVolumeHeaderSize;
      // Three blocks and 1000 bytes more than the first tape holds, so the second volume gets
      // whole blocks and a part block.
      const auto data = Pattern(onFirst + 3 * block + 1000, fits);
      for (std::size_t at = 0; at < data.size();) {
        // chunk 0 sends everything in one call.
        const std::size_t n = chunk ? std::min(chunk, data.size() - at) : data.size();
        std::uint64_t written = 0;
        writer->Write(data.data() + at, n, written);
        ASSERT_EQ(written, n) << Common::Utf16ToUtf8(Common::FormatErrorText(writer->GetPendingError()));
        at += n;
      }
      writer->Flush();
      ASSERT_FALSE(writer->HasPendingError()) << Common::Utf16ToUtf8(Common::FormatErrorText(writer->GetPendingError()));
      writer.reset();
      // With one call and blocks under 1 MiB, one direct write must start before the first tape's
      // end and reach more than a block past it. That is the run the tape ended inside.
      if (chunk == 0 && block < (1u << 20)) {
        // One call: the end of the first tape fell inside a run of several blocks.
        const auto direct = CountingDrive::Within(drive->writesFrom, 0, data.data(), data.data() + data.size());
        EXPECT_TRUE(std::any_of(direct.begin(), direct.end(), [&](const auto& w) {
          return w.at < data.data() + onFirst && w.at + w.size > data.data() + onFirst + block;
        }));
      }
      drive.reset();
      const auto firstTape = vtl::TapeContents(first);
      // The first tape keeps exactly fits data records: the blocks that reached it before it ended
      // stay there.
      EXPECT_EQ(std::count_if(firstTape.begin(), firstTape.end(), [](const auto& o) { return !o.filemark; }), fits);
      ExpectVolumeData(first, block, data.data(), onFirst);
      ExpectVolumeData(second, block, data.data() + onFirst, data.size() - onFirst);

      auto* readCallback = new ScriptedCallback;
      readCallback->script = [&first, &second](ScriptedCallback& c) {
        if (c.direction == 0 && c.kind == kTapeInsertTape) vtl::LoadCartridge(0, c.volumeNumber == 1 ? first : second);
      };
      auto reader = NewReader(error, readCallback);
      ASSERT_TRUE(reader) << Common::Utf16ToUtf8(Common::FormatErrorText(error));
      EXPECT_EQ(reader->Size(), data.size());
      EXPECT_EQ(ReadAt(*reader, 0, data.size()), data);
      // From inside a block of the first volume to inside a block of the second.
      const std::size_t across = onFirst - block - 5;
      // Starts five bytes before the last block of the first volume and ends inside a block of the
      // second volume.
      EXPECT_EQ(ReadAt(*reader, across, 2 * block + 10),
                std::vector<std::uint8_t>(data.begin() + across, data.begin() + across + 2 * block + 10));
      EXPECT_FALSE(reader->HasPendingError());
    }
  }
}

}  // namespace
}  // namespace backupmedia
