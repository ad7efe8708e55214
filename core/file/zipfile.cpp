// The zip archive reader. The central directory is read once, checked record by record
// and kept whole; members are read from the archive file on demand, every read of the
// file under the archive's mutex. Offsets and sizes taken from the file are computed in
// 64 bits and checked against what was read, so a damaged archive is refused instead of
// being read out of bounds.
#include "core/file/zipfile.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "core/common/mutex.h"
#include "core/file/chunk_bytes.h"

namespace {

using Common::Error;
using Common::ErrorCode;

constexpr Common::SourceFile kSource{"core/file/zipfile", 0x86137b9d60c17f5cULL};

// Fixed parts of the zip format: the end-of-central-directory and local-header signatures, the
// size of the end record, the size of a central record before its name, extra field and comment,
// and the size of a local header before its name and extra field.
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr std::uint32_t kEndRecordSize = 22;
constexpr std::uint32_t kCentralRecordSize = 46;
constexpr std::uint32_t kLocalHeaderSize = 30;
// Each deflated member allocates an input buffer of this size, so one refill in Read takes at most
// this many compressed bytes.
constexpr std::uint32_t kInputBufferSize = 32768;

using ChunkBytes::Get16;
using ChunkBytes::Get32;
using ChunkBytes::Get64;

// Each error raised here carries the file message for its code and a source location built from
// kSource, the function name and the given position.
Error Raise(ErrorCode code, const char* function, std::uint32_t line) {
  return Error(code, Common::FileErrorMessage(code), kSource.At(function, line));
}

// The file's pending error as the reason of a read failure; the file is left usable.
Error RaiseWithFileError(ri_file& file, const char* function, std::uint32_t line) {
  // TakePendingError moves the error off the shared archive file, so the next member's seek and
  // read do not start with a stale error.
  Error e = Raise(Common::kErrorFileRead, function, line);
  e.AddReason(file.TakePendingError());
  return e;
}

// Central directory record fields.
std::uint32_t RecordMethod(const std::uint8_t* r) { return Get16(r + 10); }
std::uint32_t RecordCrc(const std::uint8_t* r) { return Get32(r + 16); }
std::uint32_t RecordCompressed(const std::uint8_t* r) { return Get32(r + 20); }
std::uint32_t RecordUncompressed(const std::uint8_t* r) { return Get32(r + 24); }
std::uint32_t RecordNameLength(const std::uint8_t* r) { return Get16(r + 28); }
// A central record is its 46-byte fixed part plus the name, extra-field and comment lengths stored
// at 28, 30 and 32. For example, lengths 9, 0 and 0 give 55 bytes, which is the step to the next
// record.
std::uint32_t RecordLength(const std::uint8_t* r) {
  return kCentralRecordSize + Get16(r + 28) + Get16(r + 30) + Get16(r + 32);
}
std::uint32_t RecordLocalOffset(const std::uint8_t* r) { return Get32(r + 42); }

// StatePtr shares this state among directory views, iterators, identifiers and open members. It
// owns the archive file and the copy of the central directory, and both are freed when the last
// holder goes.
struct zip_file_state {
  explicit zip_file_state(ri_file* f) noexcept : file(f) {}
  ~zip_file_state() {
    delete[] central;
    delete file;
  }
  zip_file_state(const zip_file_state&) = delete;
  zip_file_state& operator=(const zip_file_state&) = delete;

  ri_file* file;
  // Archive offsets count from this point in the file. It is nonzero when data precedes the
  // archive, and it is added to each local-header offset.
  std::uint64_t archiveStart = 0;
  std::uint32_t entryCount = 0;
  std::uint32_t centralSize = 0;
  // Holds the centralSize bytes that Open reads whole. Iterators, identifiers and members point
  // into it, and shared ownership keeps it alive for them.
  std::uint8_t* central = nullptr;
  // Serializes each Seek-and-Read pair on the single archive file, so no member moves the position
  // between another's Seek and Read.
  Common::Mutex mutex;
};

using StatePtr = std::shared_ptr<zip_file_state>;

// ---- Locating the end record ----

// The ".zip" section of an ELF file: its file offset and size.
Error GetElfZipSection(ri_file& file, const std::uint8_t* header, bool is64, std::uint64_t& offset,
                       std::uint64_t& size) {
  // A section header is 64 bytes in a 64-bit ELF file and 40 in a 32-bit one. The fields read
  // below are the ELF version, header size, section entry size, section count and string-table
  // index, at class-dependent offsets.
  const std::uint32_t stride = is64 ? 64 : 40;
  std::uint32_t version = Get32(header + 20);
  std::uint32_t headerSize = Get16(header + (is64 ? 52 : 40));
  std::uint32_t entrySize = Get16(header + (is64 ? 58 : 46));
  std::uint32_t count = Get16(header + (is64 ? 60 : 48));
  std::uint32_t nameIndex = Get16(header + (is64 ? 62 : 50));
  // The headers are walked with the fixed stride, so an entry must be at least that long.
  if (version != 1 || headerSize < (is64 ? 64u : 52u) || entrySize < stride || count == 0 || nameIndex >= count)
    return Raise(Common::kErrorFileCorrupted, "GetElfZipSection", 322);
  std::uint64_t tableOffset = is64 ? Get64(header + 40) : Get32(header + 32);
  // Both factors are at most 65535. The product is checked against the file size before
  // allocation, so a damaged count cannot request more memory than the file holds.
  std::uint64_t tableSize = std::uint64_t{entrySize} * count;
  std::uint64_t fileSize = file.Size();
  if (file.HasPendingError()) return RaiseWithFileError(file, "GetElfZipSection", 329);
  if (tableSize > fileSize) return Raise(Common::kErrorFileCorrupted, "GetElfZipSection", 331);
  std::unique_ptr<std::uint8_t[]> table(new (std::nothrow) std::uint8_t[tableSize]);
  if (!table) return Raise(Common::kErrorNoMemory, "GetElfZipSection", 329);
  std::uint64_t got = 0;
  file.Seek(tableOffset);
  file.Read(table.get(), tableSize, got);
  if (file.HasPendingError()) return RaiseWithFileError(file, "GetElfZipSection", 329);
  // A short read means the table runs past the file's end. It is refused rather than used with
  // unread bytes.
  if (got != tableSize) return Raise(Common::kErrorFileCorrupted, "GetElfZipSection", 331);

  // This is the string-table section header. nameIndex < count keeps it inside the table just
  // read.
  const std::uint8_t* names = table.get() + std::uint64_t{entrySize} * nameIndex;
  std::uint64_t namesOffset = is64 ? Get64(names + 24) : Get32(names + 16);
  std::uint64_t namesSize = is64 ? Get64(names + 32) : Get32(names + 20);
  if (namesSize > fileSize) return Raise(Common::kErrorFileCorrupted, "GetElfZipSection", 340);
  // One extra byte holds the terminator that stops strcmp inside the buffer.
  std::unique_ptr<std::uint8_t[]> strings(new (std::nothrow) std::uint8_t[namesSize + 1]);
  if (!strings) return Raise(Common::kErrorNoMemory, "GetElfZipSection", 338);
  file.Seek(namesOffset);
  file.Read(strings.get(), namesSize, got);
  if (file.HasPendingError()) return RaiseWithFileError(file, "GetElfZipSection", 338);
  if (got != namesSize) return Raise(Common::kErrorFileCorrupted, "GetElfZipSection", 340);
  strings[namesSize] = 0;  // a name that runs to the table's end ends there

  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* section = table.get() + std::uint64_t{stride} * i;
    std::uint32_t name = Get32(section);
    if (name >= namesSize) return Raise(Common::kErrorFileCorrupted, "GetElfZipSection", 346);
    // The first section named exactly ".zip" wins. Its offset and size are checked by the caller,
    // not here.
    if (std::strcmp(reinterpret_cast<const char*>(strings.get() + name), ".zip") == 0) {
      offset = is64 ? Get64(section + 24) : Get32(section + 16);
      size = is64 ? Get64(section + 32) : Get32(section + 20);
      return Common::SuccessError();
    }
  }
  return Raise(Common::kErrorFileCorrupted, "GetElfZipSection", 354);
}

// The end record as the last 22 bytes of the ELF section ".zip".
Error SearchCentralDirInElf(ri_file& file, std::uint64_t& position) {
  std::uint8_t header[64];
  std::uint64_t got = 0;
  file.Seek(0);
  file.Read(header, sizeof header, got);
  if (file.HasPendingError()) return RaiseWithFileError(file, "SearchCentralDirInElf", 365);
  // Both classes must be little-endian: the fields are read as such.
  if (got < sizeof header || Get32(header) != 0x464C457F || (header[4] != 1 && header[4] != 2) || header[5] != 1 ||
      header[6] != 1)
    return Raise(Common::kErrorFileCorrupted, "SearchCentralDirInElf", 377);
  std::uint64_t offset = 0, size = 0;
  // Class 2 marks a 64-bit file and class 1 a 32-bit one.
  Error e = GetElfZipSection(file, header, header[4] == 2, offset, size);
  if (e.Failed()) return e;
  std::uint64_t end = offset + size;
  std::uint64_t fileSize = file.Size();
  if (file.HasPendingError()) return RaiseWithFileError(file, "SearchCentralDirInElf", 403);
  // end < offset catches a wrapped sum. The section must end at 22 or later to hold an end record,
  // and it must end inside the file.
  if (end < offset || end <= 21 || end > fileSize)
    return Raise(Common::kErrorFileCorrupted, "SearchCentralDirInElf", 393);
  std::uint8_t record[kEndRecordSize];
  // The record must be the section's last 22 bytes, so this finds it only when no archive comment
  // follows it. Otherwise the signature test fails and Open falls back to SearchCentralDir.
  file.Seek(end - kEndRecordSize);
  file.Read(record, sizeof record, got);
  if (file.HasPendingError()) return RaiseWithFileError(file, "SearchCentralDirInElf", 403);
  if (got != sizeof record) return Raise(Common::kErrorFileCorrupted, "SearchCentralDirInElf", 408);
  if (Get32(record) != kEndSignature) return Raise(Common::kErrorFileCorrupted, "SearchCentralDirInElf", 418);
  position = end - kEndRecordSize;
  // Position 0 stands for "not found".
  if (position == 0) return Raise(Common::kErrorFileCorrupted, "SearchCentralDirInElf", 418);
  return Common::SuccessError();
}

// The end record searched backwards from the file's end in windows of 1 KiB that overlap
// by 4 bytes, from size - 22 down to size - 65535.
Error SearchCentralDir(ri_file& file, std::uint64_t& position) {
  std::uint64_t size = file.Size();
  if (file.HasPendingError()) return RaiseWithFileError(file, "SearchCentralDir", 458);
  // A file must exceed 23 bytes. For example, with size 100 the limit is 82 and back is 81, so one
  // window reads bytes 1 to 81 and tests starts 78 (size - 22) down to 1.
  if (size <= 18 || size - 18 <= 5) return Raise(Common::kErrorFileCorrupted, "SearchCentralDir", 470);
  const std::uint64_t limit = size - 18;
  const std::uint64_t back = std::min<std::uint64_t>(size - 19, 65517);
  std::uint8_t buffer[1024];
  // step is how far before the limit a window starts. Growing it by 1020 makes consecutive
  // 1024-byte windows share 4 bytes, so a signature straddling them is still seen whole. The first
  // window starts at size - 1042 and the second at size - 2062.
  std::uint64_t step = 4;
  do {
    step = std::min<std::uint64_t>(step + 1020, back);
    std::uint64_t start = limit - step;
    std::uint64_t n = std::min<std::uint64_t>(step, sizeof buffer);
    file.Seek(start);
    file.Read(buffer, n);
    if (file.HasPendingError()) return RaiseWithFileError(file, "SearchCentralDir", 458);
    // Starts are tested from n - 4 down to 0, so the match nearest the file's end wins. The i-- >
    // 0 form keeps the unsigned index from wrapping.
    for (std::uint64_t i = n - 4 + 1; i-- > 0;) {
      if (Get32(buffer + i) == kEndSignature) {
        position = start + i;
        if (position == 0) break;  // position 0 stands for "not found"
        return Common::SuccessError();
      }
    }
  } while (step < back);
  return Raise(Common::kErrorFileCorrupted, "SearchCentralDir", 470);
}

// ---- Identifiers, iterators, members ----

// Shares the archive state: the record it points to lives as long as the identifier, and an
// archive opened later at the same address cannot take it for one of its own.
class zip_identifier final : public file_identifier {
 public:
  // record points at a central record in the shared directory. left counts the records from it to
  // the end, itself included, so an iterator rebuilt from it stops where the original would.
  zip_identifier(StatePtr state, const std::uint8_t* record, std::int32_t left) noexcept
      : state_(std::move(state)), record_(record), left_(left) {}
  file_identifier* Clone() const override { return new (std::nothrow) zip_identifier(state_, record_, left_); }

  StatePtr state_;
  const std::uint8_t* record_;
  std::int32_t left_;
};

// Walks the central directory record by record and keeps the current name as UTF-16. Holding the
// state keeps its records allocated.
class zip_iterator final : public i_dir::iterator {
 public:
  zip_iterator(StatePtr state, const std::uint8_t* record, std::int32_t left) noexcept
      : state_(std::move(state)), record_(record), left_(left) {
    TakeName();
  }

  void Next() override {
    if (HasPendingError()) return;
    // With left_ at 1 the current record is the last one. Stepping again reports end of file
    // instead of moving past the checked records, and a pending error freezes the iterator where
    // it is.
    if (left_ <= 1) {
      SetPendingError(Raise(Common::kErrorFileEnd, "Next", 582));
      return;
    }
    --left_;
    // Open checked that all entryCount records lie inside the directory, so stepping by each
    // record's length lands on the next checked record.
    record_ += RecordLength(record_);
    TakeName();
  }
  file_identifier* GetIdentifier() override {
    auto* id = new (std::nothrow) zip_identifier(state_, record_, left_);
    if (id == nullptr) SetPendingError(Raise(Common::kErrorNoMemory, "GetIdentifier", 588));
    return id;
  }
  const char16_t* GetName() override { return name_.c_str(); }
  // Sizes come from the central record, not from the local header.
  std::uint64_t GetSize() override { return RecordUncompressed(record_); }
  std::uint64_t GetAllocatedSize() override { return RecordCompressed(record_); }
  std::uint32_t GetType() override { return kFileTypeRegular; }

  const StatePtr& State() const noexcept { return state_; }
  const std::uint8_t* Record() const noexcept { return record_; }

 private:
  // Each name byte becomes one UTF-16 unit by value, with no decoding. For example, the bytes
  // "a/b" give u"a/b".
  void TakeName() {
    std::uint32_t length = RecordNameLength(record_);
    try {
      name_.assign(length, u'\0');
    } catch (const std::bad_alloc&) {
      SetPendingError(Raise(Common::kErrorNoMemory, "Next", 590));
      return;
    }
    for (std::uint32_t i = 0; i < length; ++i) name_[i] = record_[kCentralRecordSize + i];
  }

  StatePtr state_;
  const std::uint8_t* record_;
  std::int32_t left_;
  String name_;
};

class file_in_zip final : public si_file {
 public:
  using i_file::Read;

  // Positions and sizes come from the central record, and the local header is checked to find
  // where the data begins. If that fails, the error stays pending on the member and every Read
  // returns nothing.
  file_in_zip(StatePtr state, const std::uint8_t* record) noexcept
      : state_(std::move(state)),
        record_(record),
        localHeader_(state_->archiveStart + RecordLocalOffset(record)),
        compressedLeft_(RecordCompressed(record)),
        uncompressedLeft_(RecordUncompressed(record)),
        size_(RecordUncompressed(record)) {
    Error e = ReadLocalHeader();
    if (e.Failed()) {
      SetPendingError(e);
      return;
    }
    if (RecordMethod(record_) == 8) {
      input_ = new (std::nothrow) std::uint8_t[kInputBufferSize];
      stream_ = new (std::nothrow) z_stream{};
      // Method 8 is deflate. The -15 asks zlib for raw deflate data with a 32 KiB window and no
      // zlib header, as zip stores it. Stored members use neither buffer nor stream.
      if (input_ == nullptr || stream_ == nullptr || inflateInit2(stream_, -15) != Z_OK) {
        delete stream_;
        stream_ = nullptr;
        SetPendingError(Raise(Common::kErrorNoMemory, "file_in_zip", 182));
      }
    }
  }

  void Read(void* buffer, std::uint64_t size, std::uint64_t& count) override {
    // The lock is held for the whole call, so this member's seeks and reads on the shared file
    // never interleave with another's.
    Common::MutexLock lock(state_->mutex);
    count = 0;
    if (size == 0 || HasPendingError()) return;
    // Once all bytes are delivered, the next read returns nothing and checks the running CRC
    // against the directory's.
    if (uncompressedLeft_ == 0) {
      if (crc_ != RecordCrc(record_)) SetPendingError(Raise(Common::kErrorFileCorrupted, "Read", 82));
      return;
    }
    // want fits in 32 bits because uncompressedLeft_ does.
    auto want = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, uncompressedLeft_));
    ri_file& file = *state_->file;
    if (stream_ == nullptr) {
      // For stored data the compressed and uncompressed counts are equal, so one read advances
      // both.
      std::uint32_t n = std::min(compressedLeft_, want);
      std::uint64_t got = 0;
      file.Seek(readPosition_);
      file.Read(buffer, n, got);
      if (file.HasPendingError()) {
        SetPendingError(RaiseWithFileError(file, "Read", 129));
        return;
      }
      count = got;
      readPosition_ += got;
      compressedLeft_ -= static_cast<std::uint32_t>(got);
      uncompressedLeft_ -= static_cast<std::uint32_t>(got);
    } else {
      stream_->next_out = static_cast<Bytef*>(buffer);
      stream_->avail_out = want;
      // The input buffer is refilled only after zlib has consumed it. Inflating continues until
      // the output is full or inflate returns anything but Z_OK, such as Z_STREAM_END at the end
      // of the data or Z_BUF_ERROR when no progress is possible.
      for (;;) {
        if (stream_->avail_in == 0) {
          std::uint32_t n = std::min(compressedLeft_, kInputBufferSize);
          std::uint64_t got = 0;
          // With no compressed bytes left, got stays 0 and inflate still runs, letting it flush
          // output it holds.
          if (n != 0) {
            file.Seek(readPosition_);
            file.Read(input_, n, got);
            if (file.HasPendingError()) {
              SetPendingError(RaiseWithFileError(file, "Read", 104));
              break;
            }
          }
          compressedLeft_ -= static_cast<std::uint32_t>(got);
          readPosition_ += got;
          stream_->next_in = input_;
          stream_->avail_in = static_cast<uInt>(got);
        }
        if (inflate(stream_, Z_SYNC_FLUSH) != Z_OK || stream_->avail_out == 0) break;
      }
      // For example, want 4096 with 96 bytes of output space left gives count 4000.
      count = want - stream_->avail_out;
      uncompressedLeft_ -= static_cast<std::uint32_t>(count);
    }
    // A read that produces nothing while bytes remain means the data ended early or failed to
    // inflate. It is reported as corruption unless a file error is already pending.
    if (count != 0) {
      crc_ = static_cast<std::uint32_t>(crc32(crc_, static_cast<const Bytef*>(buffer), static_cast<uInt>(count)));
    } else if (!HasPendingError()) {
      SetPendingError(Raise(Common::kErrorFileCorrupted, "Read", 141));
    }
  }

  ~file_in_zip() override {
    if (stream_ != nullptr) {
      inflateEnd(stream_);
      delete stream_;
    }
    delete[] input_;
  }

  std::uint64_t Rewind() override {
    if (!HasPendingError()) SetPendingError(Raise(Common::kErrorNotSupported, "Rewind", 160));
    return 0;
  }
  std::uint64_t Size() override { return size_; }

 private:
  Error ReadLocalHeader() {
    Common::MutexLock lock(state_->mutex);
    // Only methods 0 (stored) and 8 (deflate) pass this mask.
    if ((RecordMethod(record_) & ~8u) != 0) return Raise(Common::kErrorNotSupported, "ReadLocalHeader", 198);
    ri_file& file = *state_->file;
    std::uint8_t header[kLocalHeaderSize];
    file.Seek(localHeader_);
    file.Read(header, sizeof header);
    if (file.HasPendingError()) return RaiseWithFileError(file, "ReadLocalHeader", 205);
    // Flag bit 3 means the CRC and sizes follow the data and may be zero here, so they are
    // compared only when the bit is clear.
    bool described = (Get16(header + 6) & 8) != 0;
    if (Get32(header) != kLocalSignature || Get16(header + 8) != RecordMethod(record_) ||
        (!described && (Get32(header + 14) != RecordCrc(record_) || Get32(header + 18) != RecordCompressed(record_) ||
                        Get32(header + 22) != RecordUncompressed(record_))))
      return Raise(Common::kErrorFileCorrupted, "ReadLocalHeader", 215);
    // Data starts after the 30-byte header and the local name and extra field, whose lengths may
    // differ from the central record's.
    readPosition_ = localHeader_ + kLocalHeaderSize + Get16(header + 26) + Get16(header + 28);
    return Common::SuccessError();
  }

  StatePtr state_;
  const std::uint8_t* record_;
  z_stream* stream_ = nullptr;
  std::uint8_t* input_ = nullptr;
  std::uint64_t localHeader_;
  // Absolute file offset of the next compressed byte, set by ReadLocalHeader.
  std::uint64_t readPosition_ = 0;
  // Running CRC-32 of the bytes delivered so far, started at 0 as zlib's crc32 expects.
  std::uint32_t crc_ = 0;
  // Compressed bytes not yet read from the archive file.
  std::uint32_t compressedLeft_;
  // Uncompressed bytes not yet given to the caller.
  std::uint32_t uncompressedLeft_;
  std::uint32_t size_;
};

// ---- The directory ----

// Letters a-z of either name compare as upper case; a backslash wanted matches a slash
// stored, a backslash stored matches nothing.
bool NameMatches(const char16_t* wanted, const String& stored) {
  // For example, wanted u"Dir\a.TXT" matches stored u"dir/A.txt". Units outside a-z compare
  // exactly.
  std::size_t i = 0;
  for (; wanted[i] != 0 && i < stored.size(); ++i) {
    char16_t a = wanted[i], b = stored[i];
    if (b == u'\\') return false;
    if (a == u'\\') {
      if (b != u'/') return false;
      continue;
    }
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 0x20);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 0x20);
    if (a != b) return false;
  }
  // Both names must end together, so a prefix of a stored name does not match.
  return wanted[i] == 0 && i == stored.size();
}

// A directory view over one archive. Views made through OpenDir share one state, and each keeps
// its own pending error.
class zip_file_impl final : public si_dir {
 public:
  explicit zip_file_impl(StatePtr state) noexcept : state_(std::move(state)) {}

  // Reads the end record and the central directory; a failure stays pending.
  void Open() {
    zip_file_state& s = *state_;
    ri_file& file = *s.file;
    std::uint64_t position = 0;
    // Any ELF failure, including a file that is not ELF at all, falls back to the backward search,
    // and the ELF error is dropped.
    Error e = SearchCentralDirInElf(file, position);
    if (e.Failed()) e = SearchCentralDir(file, position);
    if (e.Failed()) {
      SetPendingError(e);
      return;
    }
    std::uint8_t record[kEndRecordSize];
    file.Seek(position);
    file.Read(record, sizeof record);
    if (file.HasPendingError()) {
      SetPendingError(RaiseWithFileError(file, "zip_file_impl", 235));
      return;
    }
    // The end record holds the disk numbers at 4 and 6, entries on this disk at 8, total entries
    // at 10, directory size at 12 and offset at 16. Only a single-disk archive with at least one
    // entry passes, and its directory must end by the end record.
    std::uint32_t total = Get16(record + 10);
    std::uint32_t centralSize = Get32(record + 12);
    std::uint32_t centralOffset = Get32(record + 16);
    if (Get16(record + 8) != total || Get16(record + 4) != 0 || Get16(record + 6) != 0 || total == 0 ||
        std::uint64_t{centralOffset} + centralSize > position) {
      SetPendingError(Raise(Common::kErrorFileCorrupted, "zip_file_impl", 244));
      return;
    }
    s.entryCount = total;
    s.centralSize = centralSize;
    // The directory sits right before the end record, while its stored offset counts from the
    // archive's start. For example, position 5000, size 400 and offset 4000 give archiveStart 600,
    // and the check above keeps this from going negative.
    s.archiveStart = position - centralSize - centralOffset;
    // At least one byte is allocated, so a zero-size directory still gets a non-null pointer,
    // which GetIterator treats as opened.
    s.central = new (std::nothrow) std::uint8_t[centralSize == 0 ? 1 : centralSize];
    if (s.central == nullptr) {
      SetPendingError(Raise(Common::kErrorNoMemory, "zip_file_impl", 252));
      return;
    }
    file.Seek(position - centralSize);
    file.Read(s.central, centralSize);
    if (file.HasPendingError()) {
      delete[] s.central;
      s.central = nullptr;
      SetPendingError(RaiseWithFileError(file, "zip_file_impl", 258));
      return;
    }
    // Every record, with its name, extra field and comment, lies inside the directory.
    std::uint64_t offset = 0;
    for (std::uint32_t i = 0; i < total; ++i) {
      // The fixed part is checked first because RecordLength reads the lengths inside it. offset
      // is 64-bit so the sums cannot wrap, and bytes after the last counted record are ignored.
      if (offset + kCentralRecordSize > centralSize || offset + RecordLength(s.central + offset) > centralSize) {
        delete[] s.central;
        s.central = nullptr;
        SetPendingError(Raise(Common::kErrorFileCorrupted, "zip_file_impl", 262));
        return;
      }
      offset += RecordLength(s.central + offset);
    }
  }

  si_file* OpenI(const char16_t* name, std::uint8_t lockMode) override {
    iterator* it = GetIterator(name);
    if (it == nullptr) return nullptr;
    // The member keeps its own state and record pointer, so it outlives the iterator deleted next.
    si_file* f = OpenI(it, lockMode);
    delete it;
    return f;
  }
  si_file* OpenI(iterator* position, std::uint8_t) override {
    auto* it = dynamic_cast<zip_iterator*>(position);
    // Only an iterator over this archive's state with no pending error is accepted. The lock mode
    // is ignored.
    if (it == nullptr || it->HasPendingError() || it->State() != state_) {
      SetPendingError(Raise(Common::kErrorFileOpen, "OpenI", 478));
      return nullptr;
    }
    return OpenMember(it->Record());
  }
  si_file* OpenI(const file_identifier* id, std::uint8_t) override {
    const zip_identifier* zid = Own(id);
    if (zid == nullptr) {
      SetPendingError(Raise(Common::kErrorFileOpen, "OpenI", 497));
      return nullptr;
    }
    return OpenMember(zid->record_);
  }

  i_dir* OpenDir(const char16_t* name) override {
    // Only "." is accepted, and it yields another view of this archive.
    if (name == nullptr || name[0] != u'.' || name[1] != 0) {
      SetPendingError(Raise(Common::kErrorNotSupported, "OpenDir", 285));
      return nullptr;
    }
    return Share();
  }
  i_dir* OpenDir(iterator*) override {
    SetPendingError(Raise(Common::kErrorNotSupported, "OpenDir", 291));
    return nullptr;
  }
  i_dir* OpenDir(const file_identifier*) override {
    SetPendingError(Raise(Common::kErrorNotSupported, "OpenDir", 297));
    return nullptr;
  }
  // Member names carry their folders, so the path stays as it is.
  i_dir* OpenPathDir(const char16_t**) override { return Share(); }

  iterator* GetIterator() override {
    // A view whose Open failed has no directory copy, so it reports corruption.
    if (state_->central == nullptr) {
      SetPendingError(Raise(Common::kErrorFileCorrupted, "GetIterator", 505));
      return nullptr;
    }
    return NewIterator(state_->central, static_cast<std::int32_t>(state_->entryCount));
  }
  iterator* GetIterator(const char16_t* name) override {
    iterator* it = GetIterator();
    if (it == nullptr) return nullptr;
    for (;;) {
      // Returns the iterator at the first match. Running off the end moves the iterator's
      // end-of-file error to the directory and returns null, which is always the result for a null
      // name.
      if (name != nullptr && !it->HasPendingError() && NameMatches(name, it->GetName())) return it;
      it->Next();
      if (it->HasPendingError()) {
        SetPendingError(it->TakePendingError());
        delete it;
        return nullptr;
      }
    }
  }
  iterator* GetIterator(const file_identifier* id) override {
    const zip_identifier* zid = Own(id);
    if (zid == nullptr) {
      SetPendingError(Raise(Common::kErrorFileNotFound, "GetIterator", 539));
      return nullptr;
    }
    // The walk resumes at the identifier's record with its remaining count.
    return NewIterator(zid->record_, zid->left_);
  }
  iterator* GetSelfIterator() override {
    SetPendingError(Raise(Common::kErrorNotSupported, "GetSelfIterator", 545));
    return nullptr;
  }
  // Only the same object compares equal. Another view of the same archive gives 2.
  int CompareDir(i_dir* other) override { return other == this ? 0 : 2; }
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override {
    auto* za = dynamic_cast<const zip_identifier*>(a);
    auto* zb = dynamic_cast<const zip_identifier*>(b);
    // Identifiers are equal only when both are zip identifiers for the same record with the same
    // remaining count.
    return za != nullptr && zb != nullptr && za->record_ == zb->record_ && za->left_ == zb->left_ ? 0 : 1;
  }

 private:
  // An identifier made by this archive (one of another archive points elsewhere).
  const zip_identifier* Own(const file_identifier* id) const {
    auto* zid = dynamic_cast<const zip_identifier*>(id);
    return zid != nullptr && zid->state_ == state_ ? zid : nullptr;
  }

  iterator* NewIterator(const std::uint8_t* record, std::int32_t left) {
    auto* it = new (std::nothrow) zip_iterator(state_, record, left);
    if (it == nullptr) {
      SetPendingError(Raise(Common::kErrorNoMemory, "GetIterator", 510));
      return nullptr;
    }
    // A successful call clears this view's pending error, so an earlier failure no longer shows.
    // The same holds for OpenMember and Share.
    SetPendingError(Common::SuccessError());
    return it;
  }

  si_file* OpenMember(const std::uint8_t* record) {
    auto* member = new (std::nothrow) file_in_zip(state_, record);
    if (member == nullptr) {
      SetPendingError(Raise(Common::kErrorNoMemory, "OpenI", 480));
      return nullptr;
    }
    // A member whose local header failed is still returned, with the failure pending on the member
    // itself.
    SetPendingError(Common::SuccessError());
    return member;
  }

  i_dir* Share() {
    // The new view reuses the already loaded state and does not run Open.
    auto* dir = new (std::nothrow) zip_file_impl(state_);
    if (dir == nullptr) {
      SetPendingError(Raise(Common::kErrorNoMemory, "OpenDir", 286));
      return nullptr;
    }
    SetPendingError(Common::SuccessError());
    return dir;
  }

  StatePtr state_;
};

}  // namespace

si_dir* OpenZipArchive(ri_file* file) {
  // Ownership of file passes here in every case. It is deleted on failure and otherwise freed with
  // the state by its last holder, and failures return null without a reason.
  if (file == nullptr) return nullptr;
  StatePtr state;
  try {
    state = std::make_shared<zip_file_state>(file);
  } catch (const std::bad_alloc&) {
    delete file;
    return nullptr;
  }
  auto* dir = new (std::nothrow) zip_file_impl(state);
  // Dropping the local reference leaves the view as the only holder. Deleting the view then frees
  // the state and the file.
  state.reset();
  if (dir == nullptr) return nullptr;  // the state, and with it the file, is gone
  dir->Open();
  if (dir->HasPendingError()) {
    delete dir;
    return nullptr;
  }
  return dir;
}
