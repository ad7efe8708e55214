#pragma once
// The tape archive writer: an output file that stores one byte stream on one or more
// tapes in the archive format (archive_struct_helper.h). Bytes collect in a block cache
// and leave it as whole blocks, except that whole blocks of a caller's buffer go to the
// drive straight from it once the cache is empty; the first block of every tape carries
// the volume header; Flush closes everything written so far with a footer and a filemark.
// A full tape starts the next volume. Failures are the pending error; the one exception that
// passes through is the drive's Common::RunStopped, after which the writer is fit only to be
// destroyed.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/backup/archive_struct_helper.h"
#include "core/backup/tape_device.h"
#include "core/include/file/file.h"

namespace backupmedia {

// "WPAD": takes the padding that the last Flush added and allows Write again.
struct write_padding_ioctl : file_request {
  std::uint64_t reserved = 0;
  std::uint64_t padding = 0;  // out: bytes the last Flush added to the stream
  std::uint32_t one = 0;      // out: 1
  std::uint8_t zero = 0;      // out: 0
};
inline constexpr std::uint64_t kRequestWritePadding = FileRequestCode("WPAD");

// "GMHD": copies up to `size` bytes (at most 32) of the current volume header.
struct get_media_header_ioctl : file_request {
  void* destination = nullptr;
  std::uint32_t size = 0;  // in: room; out: bytes copied
};
inline constexpr std::uint64_t kRequestGetMediaHeader = FileRequestCode("GMHD");
// "SMHD": refuse every tape that holds a valid header from now on. No fields.
inline constexpr std::uint64_t kRequestRefuseHeaders = FileRequestCode("SMHD");
// "GMIO": the remembered position and the block size (TapeMediaInfo's first fields).
struct get_media_info_ioctl : file_request {
  std::uint32_t* info = nullptr;  // two u32
};
inline constexpr std::uint64_t kRequestGetMediaInfo = FileRequestCode("GMIO");
// "SPLT": the split flag (changes the request flag of the next mount request).
struct set_split_ioctl : file_request {
  std::uint8_t split = 0;
};
inline constexpr std::uint64_t kRequestSetSplit = FileRequestCode("SPLT");

class TapeArchiveWriter : public rio_file, private virtual TapeDriveDelegate, private virtual CallbackHolder {
 public:
  // limits: null, or {maximum block size, block size}; 0 in either means not given.
  TapeArchiveWriter(std::shared_ptr<TapeDrive> drive, TapeCallback* callback, bool split,
                    const std::uint32_t* limits);
  ~TapeArchiveWriter() override;

  using rio_file::Read;
  using rio_file::Write;
  using ro_file::Rewind;
  using ro_file::Size;
  // Not supported.
  void Read(void* buffer, std::uint64_t size, std::uint64_t& count) override;
  // Appends to the archive; count is the bytes taken into the cache.
  void Write(const void* buffer, std::uint64_t size, std::uint64_t& count) override;
  // Closes the archive so far with a footer and a filemark. Write is refused after it
  // until "WPAD" has been asked.
  void Flush() override;
  void IOCTL(file_request* request) override;
  // Only position 0 is supported (so Rewind and Size work, giving 0).
  std::uint64_t Seek(std::uint64_t position) override;
  std::uint64_t SeekRel(std::int64_t delta) override;
  std::uint64_t SeekEnd(std::int64_t delta) override;
  void Truncate(std::uint64_t length) override;

  // The bytes taken by Write that are still in the cache, not on a tape: after the end of
  // the tape stopped the writer, what did not reach it.
  std::uint32_t GetCachedBytes() const noexcept { return cacheFill_; }
  // The block size the drive took for the last volume mounted (it may be smaller than the
  // one asked for), also after that volume ended; 0 before the first mount.
  std::uint32_t GetLastBlockSize() const noexcept { return lastBlockSize_; }

 private:
  TapeDriveDelegate& Drive() noexcept { return *this; }
  void Raise(Common::ErrorCode code, const char* function, std::uint32_t line);
  // Sends a request of the given kind with the current header's values; false when
  // there is no callback.
  bool SendRequest(std::uint32_t kind, bool requestFlag, const Common::Error& reason);
  // Tells the callback that the tape in the drive was accepted, with the header found on it.
  void SendAccepted(std::uint64_t archiveId, std::uint32_t volumeId, std::uint32_t volumeNumber);
  void SetupBlockLimits();
  void MountTape();
  void CheckInsertedTape();
  std::uint32_t WriteToDrive(const std::uint8_t* bytes, std::uint32_t count);
  // Sets the drive back to the position remembered at the last flush, once; false (with
  // `stop_` set) when that fails.
  bool ReturnToResumePosition();
  void FlushCache(const Common::Error& carried);
  // `written` bytes reached the tape, from the front of the cache or (fromCache false)
  // straight from the caller.
  void Accounting(std::uint32_t written, bool volumeStarted, bool fromCache);
  // Sends whole blocks of the caller's bytes to the drive without copying them, after
  // completing and writing any block the cache holds; false (nothing done) when the
  // cache path must take the bytes.
  bool WriteDirect(const std::uint8_t* bytes, std::uint64_t size, std::uint64_t& count);
  void StartNextVolume();
  bool WriteToCache(const void* bytes, std::uint64_t count, const Common::Error& carried);
  bool GrowCache(std::uint32_t capacity);
  bool GrowScratch(std::uint32_t size);

  std::uint32_t blockSize_ = 0;
  std::uint32_t lastBlockSize_ = 0;
  std::vector<VolumeRecord> volumeRecords_;
  VolumeHeader header_{};
  std::uint32_t cacheCapacity_ = 0;
  std::unique_ptr<std::uint8_t[]> cache_;
  std::uint32_t cacheFill_ = 0;
  std::uint64_t volumeBytes_ = 0;
  std::uint32_t resumePosition_ = 0;
  bool split_ = false;
  bool stop_ = false;
  // Why the archive stopped when the answer to a next-volume request ended it; success otherwise.
  Common::Error stopError_;
  std::uint32_t flushPadding_ = 0;
  bool refuseHeaders_ = false;
  std::uint32_t chosenBlockSize_ = 0;
  std::uint32_t maxBlockSize_ = 0;
  std::uint32_t minBlockSize_ = 0;
  std::uint32_t requestedMaxBlockSize_ = 0;
  std::uint32_t requestedBlockSize_ = 0;
  // The first block of a refused tape kept by CheckInsertedTape, with its header values.
  std::vector<std::uint8_t> keptBlock_;
  // The first block of a tape read at mount and the first block written, for the writer's life.
  std::unique_ptr<std::uint8_t[]> scratch_;
  std::uint32_t scratchSize_ = 0;
  bool hasKeptBlock_ = false;
  std::uint64_t keptArchiveId_ = 0;
  std::uint32_t keptVolumeId_ = 0;
  std::uint32_t keptVolumeNumber_ = 0;
};

// A new writer over the drive, or null with the failure in `error`. The writer owns the
// callback (null for none) in every case.
std::unique_ptr<TapeArchiveWriter> CreateTapeArchiveWriter(std::shared_ptr<TapeDrive> drive, TapeCallback* callback,
                                                           std::uint32_t split, Common::Error& error,
                                                           const std::uint32_t* limits);

}  // namespace backupmedia
