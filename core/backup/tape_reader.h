#pragma once
// Reading a tape archive: the analysis that finds a tape's block size, header, volume
// table and end of written data, and the reader that presents the archive as a
// read-only random-access file. Failures are the pending error; the one exception that passes
// through is the drive's Common::RunStopped, after which the reader is fit only to be destroyed.

#include <cstdint>
#include <memory>
#include <vector>

#include "core/backup/archive_struct_helper.h"
#include "core/backup/tape_device.h"
#include "core/include/file/file.h"

namespace backupmedia {

// Lets a later reader skip the walk over the tape.
struct TapeMediaInfo {
  std::uint32_t position = 0;     // block after the filemark of the last footer
  std::uint32_t blockSize = 0;
  std::uint32_t maxTransfer = 0;  // largest direct read in bytes; 0 means no limit
};

// The analysed state of the tape in the drive.
class TapeArchiveInfo : public TapeDriveDelegate {
 public:
  // Opens the drive; a failure stays pending.
  explicit TapeArchiveInfo(std::shared_ptr<TapeDrive> drive);
  ~TapeArchiveInfo() override;

  // Reads block 0 and walks every filemark, accepting each footer that fits its place.
  void AnalyzeTape();
  // Reads only the footer before the saved position.
  void RestoreMediaInfo(const TapeMediaInfo& info);
  // Reads the n blocks that end just before block p - 1; returns the bytes read.
  std::uint32_t ReadFooterData(std::uint32_t position, std::uint32_t blocks, std::vector<std::uint8_t>& buffer);
  // Parses a header into `header`; the result becomes the pending error.
  void ReadHeaderBlock(const std::uint8_t* bytes, std::uint32_t length);
  // Whether the footer blocks ending before the filemark at block p - 1 belong to this
  // archive and volume and fit their place; on true the records and boundaries follow it.
  bool CheckFooter(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t position, std::uint32_t volumeId,
                   std::uint32_t volumeNumber, std::uint32_t headerLength);

  const VolumeHeader& Header() const noexcept { return header_; }
  std::uint32_t BlockSize() const noexcept { return blockSize_; }
  std::uint32_t MaxTransfer() const noexcept { return maxTransfer_; }
  std::uint32_t MediaPosition() const noexcept { return mediaPosition_; }
  const std::vector<VolumeRecord>& Records() const noexcept { return records_; }
  // First the archive offset where the last volume starts, then the end of every
  // accepted footer's data in tape order.
  const std::vector<std::uint64_t>& Boundaries() const noexcept { return boundaries_; }
  // The block buffer the analysis read with, handed over (the reader keeps it as its cache).
  std::unique_ptr<std::uint8_t[]> TakeBuffer(std::uint32_t& size) noexcept {
    size = blockBufferSize_;
    blockBufferSize_ = 0;
    return std::move(blockBuffer_);
  }

 protected:
  // Hooks for derived analyses; empty here.
  virtual void OnHeaderBlock(std::uint32_t position, std::vector<std::uint8_t>& blocks);
  virtual void OnFooterBlocks(std::uint32_t position, std::vector<std::uint8_t>& blocks);

 private:
  std::uint32_t FooterBlockCount() const;

  VolumeHeader header_{};
  std::uint32_t blockSize_ = 65536;
  std::uint32_t maxTransfer_ = 0xFFFFFFFF;
  std::uint32_t mediaPosition_ = 0;
  std::vector<VolumeRecord> records_;
  std::vector<std::uint64_t> boundaries_;
  std::unique_ptr<std::uint8_t[]> blockBuffer_;
  std::uint32_t blockBufferSize_ = 0;
};

// "STNB": to the first boundary (flag set) or the next boundary after the position.
struct set_next_boundary_ioctl : file_request {
  std::uint8_t toFirst = 0;
};
inline constexpr std::uint64_t kRequestNextBoundary = FileRequestCode("STNB");
// "STNF": to the block after the next filemark. "SPDG": past the padding, footer and
// filemark after the data ending at the position. No fields.
inline constexpr std::uint64_t kRequestNextFilemark = FileRequestCode("STNF");
inline constexpr std::uint64_t kRequestSkipPadding = FileRequestCode("SPDG");
// "GFTM": out: 0 and the archive id.
struct get_archive_id_ioctl : file_request {
  std::uint64_t zero = 0;
  std::uint64_t archiveId = 0;
};
inline constexpr std::uint64_t kRequestGetArchiveId = FileRequestCode("GFTM");
// "GVBN": out: start and length of the volume that holds the position.
struct get_volume_bounds_ioctl : file_request {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};
inline constexpr std::uint64_t kRequestGetVolumeBounds = FileRequestCode("GVBN");
// "GMIO" (get_media_info_ioctl of the writer): the media position and the block size.

class TapeArchiveReader : public ri_file, private virtual TapeDriveDelegate, private virtual CallbackHolder {
 public:
  // Takes over the analysis's block buffer.
  TapeArchiveReader(std::shared_ptr<TapeDrive> drive, TapeCallback* callback, TapeArchiveInfo& analysis);
  ~TapeArchiveReader() override;

  using ri_file::Read;
  using ri_file::Rewind;
  // Reads at the position, asking for other volumes as needed.
  void Read(void* buffer, std::uint64_t size, std::uint64_t& done) override;
  // The archive's total length.
  std::uint64_t Size() override;
  std::uint64_t Seek(std::uint64_t position) override;
  std::uint64_t SeekRel(std::int64_t delta) override;
  std::uint64_t SeekEnd(std::int64_t delta) override;
  void IOCTL(file_request* request) override;

 private:
  static constexpr std::uint32_t kUnknown = 0xFFFFFFFF;

  TapeDriveDelegate& Drive() noexcept { return *this; }
  void Raise(Common::ErrorCode code, const char* function, std::uint32_t line);
  std::uint64_t Total() const noexcept { return volumeStarts_[volumeCount_]; }
  std::uint32_t FindVolume(std::uint64_t offset) const;
  // Makes volume `index` the one in the drive, asking for it as long as the answers allow.
  bool ChangeVolume(std::uint32_t index);
  std::uint64_t ReadWithRetry(std::uint8_t* out, std::uint64_t offset, std::uint64_t count);
  std::uint64_t ReadFromDrive(std::uint8_t* out, std::uint64_t offset, std::uint64_t count);
  void OpenVolume(std::uint32_t index);
  void GenerateReadCallback(std::uint32_t index);
  bool InvokeInteraction();
  void ProcessCallbackResult();
  void AdjustPosition();

  std::uint32_t blockSize_;
  std::uint64_t archiveId_;
  std::int64_t position_ = 0;
  std::uint32_t volumeCount_;
  std::vector<std::uint64_t> volumeStarts_;
  std::vector<std::uint32_t> volumeIds_;
  std::uint32_t currentVolume_;
  std::uint32_t headerLength_;
  std::uint32_t dataOffset_;
  std::uint32_t drivePosition_ = kUnknown;
  std::uint32_t cachedBlock_ = kUnknown;
  std::unique_ptr<std::uint8_t[]> cache_;
  std::uint32_t cacheSize_ = 0;
  std::uint32_t mediaPosition_;
  std::uint32_t maxTransfer_;
  std::vector<std::uint64_t> boundaries_;
};

// Analyses the tape in the drive (or restores the analysis from `mediaInfo`) and builds
// a reader, or returns null with the failure in `error`. The reader owns the callback
// (null for none); it is deleted when the factory fails.
std::unique_ptr<TapeArchiveReader> CreateTapeArchiveReader(std::shared_ptr<TapeDrive> drive, TapeCallback* callback,
                                                           Common::Error& error, const TapeMediaInfo* mediaInfo);

}  // namespace backupmedia
