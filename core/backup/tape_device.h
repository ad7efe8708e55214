#pragma once
// The tape drive interface, the drive over the Linux SCSI tape driver, the delegate that
// the archive classes build on, and the callback through which they ask the user.
//
// Tape drives are file objects: an operation does nothing while an error is pending and
// leaves its own failure as the pending error. The only exception they let out is
// Common::RunStopped, thrown instead of a read, a write, an MTIOCTOP or an MTIOCPOS request
// once a stop of the run was requested (core/common/stop_request.h).

#include <cstdint>
#include <memory>

#include "core/common/error.h"
#include "core/common/strings.h"
#include "core/include/file/file.h"

namespace backupmedia {

// Names the device node of a drive. Fixed 400-byte little-endian layout.
struct TapeDriveRecord {
  std::uint32_t kind = 0;            // set to 135 by the tool; not read by the drive
  char devicePath[356] = {};         // NUL-terminated UTF-8 path of the device node
  std::uint8_t flag = 0;             // set to 1 by the tool; not read by the drive
  std::uint8_t reserved[39] = {};
};
static_assert(sizeof(TapeDriveRecord) == 400, "the record layout is fixed");

class TapeDrive : public virtual file_object {
 public:
  // The order of these operations is the interface's slot order.
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual void SetPartition(std::uint32_t partition) = 0;
  virtual void Rewind() = 0;
  // 0 selects variable-block mode.
  virtual void SetBlockSize(std::uint32_t size) = 0;
  // The logical block number (filemarks count as blocks); 0xFFFFFFFF on failure.
  virtual std::uint32_t GetPosition() = 0;
  virtual void SetPosition(std::uint32_t block) = 0;
  virtual void SeekToEndOfData() = 0;
  virtual void ForwardSkipFileMarks(std::uint32_t count) = 0;
  virtual void BackwardSkipFileMarks(std::uint32_t count) = 0;
  // Reads one block (or, in fixed-block mode, up to size bytes of whole blocks); 0 with
  // filemark true at a filemark.
  virtual std::uint32_t Read(void* buffer, std::uint32_t size, bool& filemark) = 0;
  // Finds the tape's block size from its first block, sets it and returns it.
  virtual std::uint32_t DetectBlockSize(void* buffer, std::uint32_t size, bool& filemark) = 0;
  virtual void FormatPartitions(std::uint32_t count) = 0;
  virtual std::uint32_t Write(const void* buffer, std::uint32_t size) = 0;
  // A failure is the end of the tape (kErrorDiskFull) only on ENOSPC or when the drive then
  // reports the end of the tape; any other is a write error (kErrorFileWrite). Both keep errno.
  virtual void WriteFileMarks(std::uint32_t count) = 0;
  virtual void Eject() = 0;
  virtual void GetBlockLimits(std::uint32_t& minimum, std::uint32_t& maximum, std::uint32_t& preferred) = 0;
  virtual ~TapeDrive();
};

// Control codes answered by the drive over the tape driver. The request's pointer field
// follows the code at byte 8.
struct tape_drive_request : file_request {
  void* pointer = nullptr;
};
inline constexpr std::uint64_t kRequestGetTapeRecord = FileRequestCode("GTRI");   // out: TapeDriveRecord*
inline constexpr std::uint64_t kRequestEject = FileRequestCode("EJCT");
inline constexpr std::uint64_t kRequestReopenTapeDrive = FileRequestCode("ROTD"); // in: TapeDriveRecord* or null
// out: std::uint32_t*, the block size in force on the open drive (0: variable-block mode).
inline constexpr std::uint64_t kRequestGetBlockSize = FileRequestCode("GTBS");

// A closed drive over the record's device node, opened for reading and writing when the
// low byte of writable is not 0. Never fails.
void CreateOSTapeDrive(const TapeDriveRecord& record, std::uint32_t writable, std::unique_ptr<TapeDrive>& drive);

// Whether the first errno reason in the error's chain is EIO.
bool IsPosixIoError(const Common::Error& error) noexcept;

// Implements the drive interface by forwarding every operation to a held drive, moving
// that drive's pending error onto itself after each call, so every failure is seen here.
class TapeDriveDelegate : public virtual TapeDrive {
 public:
  explicit TapeDriveDelegate(std::shared_ptr<TapeDrive> drive);
  ~TapeDriveDelegate() override;

  void Open() override;
  // Closes the held drive also while an error is pending.
  void Close() override;
  void SetPartition(std::uint32_t partition) override;
  void Rewind() override;
  void SetBlockSize(std::uint32_t size) override;
  std::uint32_t GetPosition() override;
  void SetPosition(std::uint32_t block) override;
  void SeekToEndOfData() override;
  void ForwardSkipFileMarks(std::uint32_t count) override;
  void BackwardSkipFileMarks(std::uint32_t count) override;
  std::uint32_t Read(void* buffer, std::uint32_t size, bool& filemark) override;
  std::uint32_t DetectBlockSize(void* buffer, std::uint32_t size, bool& filemark) override;
  void FormatPartitions(std::uint32_t count) override;
  std::uint32_t Write(const void* buffer, std::uint32_t size) override;
  void WriteFileMarks(std::uint32_t count) override;
  void Eject() override;
  void GetBlockLimits(std::uint32_t& minimum, std::uint32_t& maximum, std::uint32_t& preferred) override;
  void IOCTL(file_request* request) override;

 protected:
  const std::shared_ptr<TapeDrive>& HeldDrive() const noexcept { return drive_; }

 private:
  void MoveDriveError() noexcept;
  std::shared_ptr<TapeDrive> drive_;
};

// Request kinds of the tape callback (no kind 4 is sent).
enum TapeCallbackKind : std::uint32_t {
  kTapeIoError = 1,
  kTapeInsertTape = 2,
  kTapeNextVolume = 3,
  kTapeAccepted = 5,
  kTapeResumeWriting = 6,
};

// One request to the user at a time, read from and answered in the object's fields.
class TapeCallback {
 public:
  virtual ~TapeCallback();
  virtual void Invoke() = 0;
  // Clears the request before it is filled.
  void Reset();

  std::uint32_t direction = 0;  // 0 the reader asks, 1 the writer asks
  std::uint32_t kind = kTapeIoError;
  Common::Error reason;         // in: the cause; out: taken back by kinds 1 and 2
  bool requestFlag = false;
  std::uint32_t answer = 0;     // 0, 1 (cancel) or another value
  std::uint64_t volumeNumber = 0;
  std::uint64_t reserved1 = 0;
  std::uint32_t volumeId = 0;
  std::uint64_t archiveId = 0;
  std::uint64_t reserved2 = 0;
  String text1;
  std::uint8_t reserved3[32] = {};
  String text2, text3, text4;
};

// Owns the callback of an archive object; null when the caller gave none.
class CallbackHolder {
 protected:
  explicit CallbackHolder(TapeCallback* callback) noexcept : callback_(callback) {}
  ~CallbackHolder() = default;
  TapeCallback* Callback() const noexcept { return callback_.get(); }

 private:
  std::unique_ptr<TapeCallback> callback_;
};

}  // namespace backupmedia
