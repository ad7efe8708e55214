#pragma once
// Backup and restore of one directory entry as a stream of typed chunks.
//
// A backup turns an entry (file, directory, device node, link, FIFO, socket) into chunks
// written to a caller's sink: 1 the attribute word, 4 the contents, 5 the times, 6 the
// node record, and on POSIX 7 the extended attributes and 8 the file flags. A restore
// reads chunks from a caller's source and recreates the entry under a name. All numbers
// in chunks are little-endian.
//
// The restore reads a stream that may come from anywhere: every length is checked against
// its record and its chunk, and allocations driven by the stream are capped.

#include <cstdint>

#include "core/common/error.h"
#include "core/file/backup_requests.h"
#include "core/include/file/dir.h"
#include "core/include/file/file.h"

namespace Common {
enum : ErrorCode { kErrorBackup = 0x40019 };
}

// Chunk kinds.
enum : std::uint8_t {
  kChunkAttributes = 1,     // u32 attribute word, 0x10 marks a directory
  kChunkWindowsStream = 2,  // backup stream records (restore only)
  kChunkNoContent = 3,
  kChunkContents = 4,     // contents of a regular file
  kChunkTimes = 5,        // i64 modification, i64 creation (ms since 1970)
  kChunkNode = 6,         // node record
  kChunkExtAttribs = 7,   // extended attributes, one record each
  kChunkFileFlags = 8,    // u32 file-system flags
};

// Flag word of a chunk stream.
enum : std::uint32_t {
  kChunkFlagIgnoreTimes = 0x02,  // restore leaves the times alone
  kChunkFlagNoContents = 0x04,   // backup leaves out the contents
  kChunkFlagNoMetadata = 0x08,   // backup leaves out the attribute, times and node chunks
};

inline constexpr std::uint32_t kAttributeDirectory = 0x10;
inline constexpr std::uint32_t kNodeRecordHead = 20;
inline constexpr std::uint32_t kExtAttribHead = 10;

// A byte buffer handed to a chunk writer: the bytes from offset on, count of them.
class raw_data {
 public:
  virtual ~raw_data();
  std::uint8_t* storage = nullptr;
  std::uint64_t count = 0;
  std::uint64_t offset = 0;
  std::uint8_t* Bytes() const noexcept { return storage + offset; }
};

class raw_data_allocator {
 public:
  // A new buffer of at least size bytes, owned by the caller; null when out of memory.
  virtual raw_data* AllocateBuffer(std::uint64_t size) = 0;

 protected:
  ~raw_data_allocator() = default;
};

// One chunk being written; its pending error reports write failures. Deleting it ends
// the chunk.
class BackupChunkWriter : public virtual file_object, public raw_data_allocator {
 public:
  // Takes the buffer over and writes its count bytes as the next piece of the chunk.
  virtual void WriteBuffer(raw_data* buffer) = 0;
};

class BackupChunkSink : public virtual file_object {
 public:
  // A new writer owned by the caller, or null with the sink's pending error set.
  virtual BackupChunkWriter* CreateChunk(std::uint32_t kind) = 0;
};

// Answers of AskSecurity.
enum : int { kSecurityFail = 0, kSecurityRetry = 1, kSecurityIgnore = 2 };

class BackupProgress {
 public:
  virtual ~BackupProgress();
  virtual void ReportProgress(std::uint64_t bytes) = 0;
  virtual bool IsCanceled() = 0;
  // Asked when the owner or permissions of a restored entry cannot be set.
  virtual int AskSecurity(const Common::Error& error, const char16_t* path) = 0;
};

class RestoreChunkSource {
 public:
  // The next chunk as a new reader owned by the caller, with its kind; null after the last.
  virtual i_file* NextChunk(std::uint8_t& kind) = 0;

 protected:
  ~RestoreChunkSource() = default;
};

// Backs up the attribute, contents, times and node-record chunks of one entry.
Common::Error CommonBackupFile(i_dir* dir, const file_identifier* entry, const backup_stream& stream);
// Copies the input into the writer in pieces of 16384 bytes.
Common::Error BackupPlainStream(i_file* input, BackupChunkWriter* writer, const backup_stream& stream);

// The header of one backup stream record of a kind-2 chunk (20 bytes in the chunk).
struct winnt_stream_header {
  std::uint32_t id = 0;
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::uint32_t nameSize = 0;
};

namespace RestoreHelpers {

class RestoreChunkProcessor {
 public:
  virtual ~RestoreChunkProcessor();
  // Takes one chunk; it may take the reader over (and then sets it to null).
  virtual Common::Error ProcessChunk(std::uint8_t kind, i_file*& reader, const restore_stream& stream) = 0;
  virtual Common::Error DoRestore(const restore_stream& stream) = 0;
  // A chance to consume a kind-2 record; 0x4000E leaves it to the common handling.
  virtual Common::Error ProcessWinntStream(const winnt_stream_header& header, i_file* reader, ro_file* target,
                                           BackupProgress* progress);
};

// The entry being created.
struct RestoreTarget {
  int kind = -1;  // -1 nothing yet, 128 directory, 0 regular file, otherwise the node kind
  o_dir* dir = nullptr;
  const char16_t* name = nullptr;  // the caller's, not copied
  ro_file* file = nullptr;         // regular files only, owned
  Common::Error recorded;
};

class CommonRestoreChunkProcessor : public RestoreChunkProcessor {
 public:
  CommonRestoreChunkProcessor(o_dir* dir, const char16_t* name) noexcept;
  // Closes the target file and removes a non-directory entry whose restore failed.
  ~CommonRestoreChunkProcessor() override;
  Common::Error ProcessChunk(std::uint8_t kind, i_file*& reader, const restore_stream& stream) override;
  Common::Error DoRestore(const restore_stream& stream) override;

  const RestoreTarget& Target() const noexcept { return target_; }

 protected:
  // The path shown when the caller is asked about a failure.
  virtual String EntryPathForQuestion();
  // Called once the entry exists (made, or a folder already there), before anything else
  // is set on it; a failure fails the creation. By default nothing.
  virtual Common::Error EntryCreated();
  // The platform's last step on the entry, after its owner and mode, whose failure is asked
  // about like theirs (0x4000E counts as success). By default nothing.
  virtual Common::Error FinishEntry();
  Common::Error Record(const Common::Error& error) noexcept;

 private:
  bool MayCreate(int kind);
  // Runs EntryCreated after a creation; false with its failure recorded.
  bool EntryReady();
  bool CreateDirectory();
  bool CreateFile();
  bool CreateNode(std::uint32_t kind, std::uint32_t major, std::uint32_t minor);
  bool CreateLink(const char16_t* target);
  bool TakeCreateResult(int kind, bool acceptExisting);
  Common::Error ReadNodeRecord(i_file* reader);
  Common::Error AskSecurityWriting(const restore_stream& stream);

  std::int64_t modifyTime_ = 0;
  std::int64_t creationTime_ = 0;
  std::uint32_t attributes_ = 0xFFFFFFFFu;
  std::uint32_t node_[5] = {};  // length, kind, owner, group, mode
  RestoreTarget target_;
};

}  // namespace RestoreHelpers

// Copies the reader into the target, up to limit bytes, in pieces of 16384 bytes.
Common::Error RestorePlainStream(i_file* reader, ro_file* target, std::uint64_t limit, BackupProgress* progress);
// Writes the data and sparse records of a kind-2 chunk into the target; takes the reader
// over.
Common::Error RestoreWindowsStream(RestoreHelpers::RestoreChunkProcessor& processor, i_file* reader,
                                   ro_file* target, BackupProgress* progress);
