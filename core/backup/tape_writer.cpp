// The tape archive writer.
#include "core/backup/tape_writer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "core/common/assert.h"
#include "core/common/random.h"

namespace backupmedia {
namespace {

// Each Raise in this file attaches this source record, with the function name and number it is
// given, to the error it sets pending.
constexpr Common::SourceFile kSource{"core/backup/tape_writer", 0x9a44e7d6a7a5837eULL};
// The largest maximum block size a caller may ask for, 1 MiB; SetupBlockLimits raises
// kErrorFileCorrupted above it.
constexpr std::uint32_t kMaxBlockLimit = 0x100000;
constexpr std::uint32_t kMinBlockLimit = 32;
// Sent as the volume number in the request FlushCache makes after the first block of a volume is
// written.
constexpr std::uint32_t kNoVolume = 0xFFFFFFFF;

// Zero is excluded, so a requested size of 0 fails this test. When a limit is 0, SetupBlockLimits
// does not run these checks.
bool IsPowerOfTwo(std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; }

// Errors that mean the tape in the drive is blank or cannot be read.
bool IsBlankTapeError(Common::ErrorCode code) {
  // CheckInsertedTape treats exactly these three codes from block size detection as a tape it may
  // take and overwrite; any other error is left pending.
  return code == Common::kErrorFileRead || code == Common::kErrorFileEnd || code == Common::kErrorFileSeek;
}

}  // namespace

TapeArchiveWriter::TapeArchiveWriter(std::shared_ptr<TapeDrive> drive, TapeCallback* callback, bool split,
                                     const std::uint32_t* limits)
    : TapeDriveDelegate(std::move(drive)), CallbackHolder(callback), split_(split) {
  // The archive id is drawn once for the writer's life. StartNextVolume carries it into each later
  // header, so every volume of the archive shares it.
  std::uint64_t archiveId = 0;
  // An archive id of 0 would make every header invalid.
  do {
    Common::GenerateRandom(&archiveId, sizeof archiveId, false);
  } while (archiveId == 0);
  // The first tape is volume 1. Flush's table loop and CheckInsertedTape's earlier-volume test
  // index volumeRecords_ with volumeNumber - 1.
  MakeVolumeHeader(header_, archiveId, 1, 0);
  UpdateHeaderChecksum(header_);
  // The two limits are only kept here; SetupBlockLimits validates them and combines them with what
  // the drive reports.
  if (limits != nullptr) {
    requestedMaxBlockSize_ = limits[0];
    requestedBlockSize_ = limits[1];
  }
  // This opens the drive during construction. A failure here stays pending, and
  // CreateTapeArchiveWriter turns it into its returned error.
  SetupBlockLimits();
}

TapeArchiveWriter::~TapeArchiveWriter() = default;

void TapeArchiveWriter::Raise(Common::ErrorCode code, const char* function, std::uint32_t line) {
  SetPendingError(Common::Error(code, Common::FileErrorMessage(code), kSource.At(function, line)));
}

bool TapeArchiveWriter::SendRequest(std::uint32_t kind, bool requestFlag, const Common::Error& reason) {
  TapeCallback* callback = Callback();
  if (callback == nullptr) return false;
  // The callback is cleared before it is filled, so fields left over from an earlier request do
  // not reach this one.
  callback->Reset();
  callback->direction = 1;
  callback->kind = kind;
  callback->reason.Assign(reason);
  callback->requestFlag = requestFlag;
  // The volume fields always come from header_, which describes the volume being written, not the
  // tape in the drive.
  callback->volumeNumber = header_.volumeNumber;
  callback->volumeId = header_.volumeId;
  callback->archiveId = header_.archiveId;
  callback->Invoke();
  return true;
}

bool TapeArchiveWriter::GrowCache(std::uint32_t capacity) {
  // The cache only grows. A later mount with a smaller maximum keeps the larger buffer and its
  // capacity.
  if (cacheCapacity_ >= capacity) return true;
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[capacity]);
  if (!grown) {
    Raise(Common::kErrorNoMemory, "SetupBlockLimits", 120);
    return false;
  }
  // Bytes already taken by Write must survive a regrow, so only the filled prefix is copied.
  if (cacheFill_ != 0) std::memcpy(grown.get(), cache_.get(), cacheFill_);
  cache_ = std::move(grown);
  cacheCapacity_ = capacity;
  return true;
}

bool TapeArchiveWriter::GrowScratch(std::uint32_t size) {
  // Unlike the cache, the old contents are not copied. Callers refill the scratch block after each
  // grow.
  if (scratchSize_ >= size) return true;
  std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
  if (!grown) return false;
  scratch_ = std::move(grown);
  scratchSize_ = size;
  return true;
}

void TapeArchiveWriter::SendAccepted(std::uint64_t archiveId, std::uint32_t volumeId, std::uint32_t volumeNumber) {
  TapeCallback* callback = Callback();
  if (callback == nullptr) return;
  callback->Reset();
  callback->direction = 1;
  callback->kind = kTapeAccepted;
  callback->volumeNumber = volumeNumber;
  callback->volumeId = volumeId;
  callback->archiveId = archiveId;
  callback->Invoke();
}

void TapeArchiveWriter::SetupBlockLimits() {
  // Both requested limits must be non-zero to be used. Otherwise all three sizes are reset, so the
  // drive's own values decide.
  if (requestedMaxBlockSize_ != 0 && requestedBlockSize_ != 0) {
    if (!IsPowerOfTwo(requestedMaxBlockSize_) || requestedMaxBlockSize_ > kMaxBlockLimit)
      Raise(Common::kErrorFileCorrupted, "SetupBlockLimits", 91);
    if (!IsPowerOfTwo(requestedBlockSize_) || requestedBlockSize_ < kMinBlockLimit)
      Raise(Common::kErrorFileCorrupted, "SetupBlockLimits", 95);
    if (requestedMaxBlockSize_ < requestedBlockSize_) Raise(Common::kErrorFileCorrupted, "SetupBlockLimits", 98);
    // The requested sizes are adopted only when no error is pending, which includes errors set
    // before this call.
    if (!HasPendingError()) {
      chosenBlockSize_ = requestedBlockSize_;
      maxBlockSize_ = requestedMaxBlockSize_;
    }
  } else {
    chosenBlockSize_ = maxBlockSize_ = minBlockSize_ = 0;
  }
  // The drive is opened before its limits are read; MountTape closes it before each insert-tape
  // request.
  Drive().Open();
  std::uint32_t minimum = 0, maximum = 0, preferred = 0;
  Drive().GetBlockLimits(minimum, maximum, preferred);
  if (HasPendingError()) return;
  // Worked example: requested max 1048576 and block 131072, drive max 65536, preferred 32768, min
  // 512. Then max = 65536, chosen = min(131072, 65536) = 65536, and min = 512.
  maxBlockSize_ = maxBlockSize_ != 0 ? std::min(maxBlockSize_, maximum) : maximum;
  chosenBlockSize_ = chosenBlockSize_ != 0 ? std::min(chosenBlockSize_, maxBlockSize_) : std::min(preferred, maxBlockSize_);
  minBlockSize_ = std::min(minimum, chosenBlockSize_);
  // The cache must hold at least one block of the largest size, because FlushCache and WriteDirect
  // move whole blocks.
  GrowCache(maxBlockSize_);
}

void TapeArchiveWriter::MountTape() {
  if (Callback() != nullptr) {
    // The user may change the tape: let the driver finish with the one in the drive.
    Drive().Close();
    // The pending error, for example one carried from FlushCache, becomes the reason shown in the
    // insert-tape request. The callback's reason then replaces it.
    const Common::Error pending = GetPendingError();
    SendRequest(kTapeInsertTape, !split_, pending);
    SetPendingError(Callback()->reason);
    // Answer 1 ends the mount. If the callback gave no failure of its own, kErrorCanceled is
    // raised so the stop has a reason.
    if (Callback()->answer == 1 && !Callback()->reason.Failed()) Raise(Common::kErrorCanceled, "MountTape", 378);
  }
  // The split flag affects only the request flag of the first insert-tape request. Every later
  // mount sends true.
  split_ = false;
  if (HasPendingError()) {
    stop_ = true;
    return;
  }
  SetupBlockLimits();
  CheckInsertedTape();
  if (HasPendingError()) return;
  // A drive that offers no block size cannot hold the archive.
  if (chosenBlockSize_ < kMinBlockLimit) {
    Raise(Common::kErrorInvalidUsage, "MountTape", 382);
    return;
  }
  // Nor can one whose block holds nothing after the volume header.
  if (chosenBlockSize_ <= kVolumeHeaderSize) {
    Raise(Common::kErrorFileCorrupted, "MountTape", 383);
    return;
  }
  std::uint32_t size = chosenBlockSize_;
  // If the chosen size is refused, smaller powers of two are tried while they still exceed the
  // header size. After those, doubled sizes are tried up to the cache capacity.
  Drive().SetBlockSize(size);
  if (HasPendingError()) {
    bool set = false;
    for (size = chosenBlockSize_; size > kVolumeHeaderSize && !set; size /= 2) {
      // A size equal to the current blockSize_ is skipped.
      if (size == blockSize_) continue;
      SetPendingError(Common::SuccessError());
      Drive().SetBlockSize(size);
      set = !HasPendingError();
      if (set) break;
    }
    if (!set) {
      // Doubling a 32-bit power of two past 2^31 wraps to 0. The size != 0 test stops the loop
      // there.
      for (size = 2 * chosenBlockSize_; size <= cacheCapacity_ && size != 0; size *= 2) {
        if (size == blockSize_) continue;
        SetPendingError(Common::SuccessError());
        Drive().SetBlockSize(size);
        set = !HasPendingError();
        if (set) break;
      }
    }
    if (!set) {
      // No block size with room after the volume header is usable on this drive.
      Common::Error refused(Common::kErrorFileCorrupted, Common::FileErrorMessage(Common::kErrorFileCorrupted),
                            kSource.At("MountTape", 384));
      // The drive's last refusal is attached as the reason, so the caller sees why the final size
      // failed.
      refused.AddReason(GetPendingError());
      SetPendingError(refused);
      return;
    }
  }
  // The qualified calls here and in WriteToDrive bind to the drive delegate's own Rewind and
  // Write, so virtual dispatch does not apply.
  Drive().TapeDriveDelegate::Rewind();
  if (HasPendingError()) return;
  // A non-zero blockSize_ is what marks a mounted tape to FlushCache and Flush. It is set only
  // after the rewind succeeds.
  blockSize_ = size;
  lastBlockSize_ = size;
}

void TapeArchiveWriter::CheckInsertedTape() {
  // The loop repeats until a tape is taken, an error stays pending, or there is no callback to
  // ask. Each round reopens the drive and rereads its limits.
  for (;;) {
    if (HasPendingError()) return;
    Drive().Open();
    if (HasPendingError()) return;
    SetupBlockLimits();
    if (HasPendingError()) return;
    // The block buffer lives as long as the writer: a buffer of up to 1 MiB given back and
    // taken again would be faulted in again.
    // It is not cleared: only what the drive reads is looked at, and untouched pages stay
    // unmapped.
    if (!GrowScratch(maxBlockSize_)) {
      Raise(Common::kErrorNoMemory, "CheckInsertedTape", 290);
      return;
    }
    std::uint8_t* const block = scratch_.get();
    bool filemark = false;
    // The first block is read into scratch_. Its length is the block size the tape was written
    // with.
    const std::uint32_t length = Drive().DetectBlockSize(block, maxBlockSize_, filemark);
    if (HasPendingError()) {
      if (!IsBlankTapeError(GetPendingError().GetCode())) return;
      // Blank or unreadable: the tape is taken.
      SetPendingError(Common::SuccessError());
      SendAccepted(0, 0, 0);
      return;
    }
    (void)filemark;
    // A kept block comes from an earlier refused tape for which the answer was neither 0 nor 1. If
    // the same first block is read again, that tape is taken, and the header values saved with it
    // are reported.
    if (hasKeptBlock_) {
      if (length == keptBlock_.size() &&
          (length == 0 || std::memcmp(block, keptBlock_.data(), length) == 0)) {
        // The user kept the refused tape: take it.
        SendAccepted(keptArchiveId_, keptVolumeId_, keptVolumeNumber_);
        return;
      }
      hasKeptBlock_ = false;
      keptBlock_.clear();
    }
    Common::Error refusal;
    VolumeHeader found{};
    // Only a first block whose length has at most one bit set is parsed as a volume header; any
    // other length counts as a foreign tape.
    bool valid = (length & (length - 1)) == 0;
    if (valid) {
      buf_ifile<std::uint8_t> file(block, length);
      valid = !ReadVolumeHeader(&file, found, false).Failed();
    }
    if (!valid) {
      refusal = Common::Error(Common::kErrorFileCorrupted, Common::FileErrorMessage(Common::kErrorFileCorrupted),
                              kSource.At("CheckInsertedTape", 300));
      keptArchiveId_ = 0;
      keptVolumeId_ = 0;
      keptVolumeNumber_ = 0;
    } else {
      keptArchiveId_ = found.archiveId;
      keptVolumeId_ = found.volumeId;
      keptVolumeNumber_ = found.volumeNumber;
      // A tape is rejected here if it holds an earlier volume of this same archive whose volume id
      // matches the recorded one. Overwriting it would lose archive data, so kErrorDiskFull is
      // raised without asking the callback. After "SMHD" sets refuseHeaders_, such a tape gets the
      // ordinary refusal instead.
      if (!refuseHeaders_ && found.archiveId == header_.archiveId && found.volumeNumber != 0 &&
          found.volumeNumber < header_.volumeNumber &&
          volumeRecords_[found.volumeNumber - 1].volumeId == found.volumeId) {
        // An earlier, full volume of this archive.
        Raise(Common::kErrorDiskFull, "CheckInsertedTape", 308);
        return;
      }
      refusal = Common::Error(Common::kErrorFileExists, Common::FileErrorMessage(Common::kErrorFileExists),
                              kSource.At("CheckInsertedTape", 316));
    }
    // Without anyone to ask, the tape is taken and overwritten.
    if (Callback() == nullptr) return;
    Drive().Close();
    // The request flag is always true here, and the refusal is sent as the reason.
    SendRequest(kTapeInsertTape, true, refusal);
    TapeCallback* callback = Callback();
    SetPendingError(callback->reason);
    // Answer 1 cancels and stops the writer. Answer 0 asks for another tape. Any other answer
    // keeps this block so that, if the tape is left in, it is taken on the next round.
    if (callback->answer == 1) {
      if (!callback->reason.Failed()) Raise(Common::kErrorCanceled, "CheckInsertedTape", 343);
      stop_ = true;
      return;
    }
    // For any answer but 1, the callback's reason is discarded and the loop checks the tape again.
    SetPendingError(Common::SuccessError());
    if (callback->answer != 0) {
      keptBlock_.assign(block, block + length);
      hasKeptBlock_ = true;
    }
  }
}

std::uint32_t TapeArchiveWriter::WriteToDrive(const std::uint8_t* bytes, std::uint32_t count) {
  if (HasPendingError()) return 0;
  std::uint32_t total = 0;
  for (;;) {
    total += Drive().TapeDriveDelegate::Write(bytes + total, count - total);
    if (!HasPendingError()) return total;
    // Only POSIX I/O errors are offered to the callback for a retry. Every other drive error
    // returns at once with the count written so far.
    if (!IsPosixIoError(GetPendingError())) return total;
    if (!SendRequest(kTapeIoError, true, GetPendingError())) return total;
    TapeCallback* callback = Callback();
    // Answer 0 clears the error and retries. Any other answer keeps the callback's reason and
    // gives up; answer 1 with no reason becomes kErrorCanceled.
    if (callback->answer == 0) {
      SetPendingError(Common::SuccessError());
    } else {
      SetPendingError(callback->reason);
      if (callback->answer == 1 && !callback->reason.Failed()) Raise(Common::kErrorCanceled, "InvokeInteraction", 560);
      return total;
    }
    // Retry at the block where the next byte belongs.
    const std::uint32_t position = Drive().GetPosition();
    if (HasPendingError()) return total;
    // Tape offset of the first byte of this call. Once a volume has started, volumeBytes_ counts
    // data after the header, so the header size is added back. Before that, the call itself starts
    // with the header at offset 0.
    const std::uint64_t start = volumeBytes_ != 0 ? volumeBytes_ + kVolumeHeaderSize : 0;
    // Example with 512-byte blocks: the first block held the header plus 512 minus the header size
    // in data, so start is 512. After total = 1024, the next write belongs at block 3.
    const auto expected = static_cast<std::uint32_t>((start + total) / blockSize_);
    if (position != expected) {
      Drive().SetPosition(expected);
      if (HasPendingError()) return total;
    }
    // A retry that wrote only part of the data loops again to send the remainder.
    if (total == count) return total;
  }
}

bool TapeArchiveWriter::ReturnToResumePosition() {
  // resumePosition_ is non-zero only after a successful Flush recorded the position behind its
  // filemark. It is cleared after one successful return there.
  if (resumePosition_ == 0) return true;
  Drive().SetPosition(resumePosition_);
  if (HasPendingError()) {
    // Blocks of this volume are on tape and the archive cannot continue behind them.
    stop_ = true;
    return false;
  }
  resumePosition_ = 0;
  // The callback hears when writing resumes behind a flushed footer.
  SendRequest(kTapeResumeWriting, false, Common::SuccessError());
  return true;
}

void TapeArchiveWriter::FlushCache(const Common::Error& carried) {
  if (volumeBytes_ != 0) {
    // Only whole blocks leave the cache. Example with 512-byte blocks: a fill of 1300 sends 1024
    // bytes and leaves 276.
    if (cacheFill_ < blockSize_ || !ReturnToResumePosition()) return;
    const std::uint32_t written = WriteToDrive(cache_.get(), cacheFill_ / blockSize_ * blockSize_);
    Accounting(written, true, true);
    return;
  }
  // The carried error becomes pending first, so MountTape passes it as the reason of its
  // insert-tape request.
  SetPendingError(carried);
  if (blockSize_ == 0) MountTape();
  // The first block of a volume needs blockSize_ minus the header size in data bytes before it can
  // be written.
  if (blockSize_ == 0 || cacheFill_ < blockSize_ - kVolumeHeaderSize) return;
  if (!GrowScratch(blockSize_)) {
    if (!HasPendingError()) Raise(Common::kErrorNoMemory, "FlushCache", 490);
    // Clearing blockSize_ makes the next flush mount again instead of writing without a scratch
    // block.
    blockSize_ = 0;
    return;
  }
  std::uint8_t* block = scratch_.get();
  std::memcpy(block, HeaderBytes(header_), kVolumeHeaderSize);
  std::memcpy(block + kVolumeHeaderSize, cache_.get(), blockSize_ - kVolumeHeaderSize);
  std::uint32_t written = WriteToDrive(block, blockSize_);
  // If no data byte got past the header, the volume has not started. With an error pending, the
  // tape is dropped so the next flush mounts again.
  if (written <= kVolumeHeaderSize) {
    if (HasPendingError()) {
      blockSize_ = 0;  // the tape is given up; the next flush mounts again
      return;
    }
    Raise(Common::kErrorFileWrite, "FlushCache", 512);
    Accounting(0, false, true);
    return;
  }
  written -= kVolumeHeaderSize;
  // After a clean first block, the callback gets a kTapeIoError-kind request with volume number
  // kNoVolume. Its reason becomes the pending error, and answer 1 with no reason becomes
  // kErrorCanceled.
  if (!HasPendingError()) {
    Common::Error reason;
    if (TapeCallback* callback = Callback()) {
      callback->Reset();
      callback->direction = 1;
      callback->kind = kTapeIoError;
      callback->requestFlag = true;
      callback->volumeNumber = kNoVolume;
      callback->Invoke();
      SetPendingError(callback->reason);
      if (callback->answer == 1 && !callback->reason.Failed()) Raise(Common::kErrorCanceled, "FlushCache", 476);
    }
  }
  Accounting(written, false, true);
}

void TapeArchiveWriter::Accounting(std::uint32_t written, bool volumeStarted, bool fromCache) {
  // Zero bytes written into a started volume with no drive error is treated as a write failure.
  if (volumeStarted && written == 0 && !HasPendingError()) Raise(Common::kErrorFileWrite, "FlushCache", 512);
  // Any error other than a full tape stops the writer, but only once a volume has started. Before
  // that, the next flush can still mount another tape.
  if (HasPendingError() && GetPendingError().GetCode() != Common::kErrorDiskFull) {
    if (volumeBytes_ != 0) stop_ = true;
    return;
  }
  // A full tape still counts the bytes that reached it. Those bytes are removed from the front of
  // the cache, and the rest move down to offset 0.
  volumeBytes_ += written;
  if (fromCache) {
    cacheFill_ -= written;
    if (cacheFill_ != 0) std::memmove(cache_.get(), cache_.get() + written, cacheFill_);
  }
  if (HasPendingError()) {
    // The end of the tape: the rest goes to the next one.
    StartNextVolume();
    // stopError_ replaces the disk-full error. That is success unless the next-volume answer ended
    // the archive.
    SetPendingError(stopError_);
  }
}

void TapeArchiveWriter::StartNextVolume() {
  // The finished volume's id and data size are recorded for the footer tables and for recognising
  // the volume later.
  volumeRecords_.push_back(VolumeRecord{header_.volumeId, volumeBytes_});
  volumeBytes_ = 0;
  blockSize_ = 0;
  // A position remembered on the full tape means nothing on the next one.
  resumePosition_ = 0;
  // Answer 1 to the next-volume request ends the archive. The callback's failure is kept, or
  // kErrorCanceled if it gave none.
  if (SendRequest(kTapeNextVolume, false, Common::SuccessError()) && Callback()->answer == 1) {
    // The archive ends here without a footer: every later write and flush reports it.
    stop_ = true;
    stopError_ = Callback()->reason.Failed()
                     ? Callback()->reason
                     : Common::Error(Common::kErrorCanceled, Common::FileErrorMessage(Common::kErrorCanceled),
                                     kSource.At("StartNextVolume", 430));
  }
  const std::uint64_t archiveId = header_.archiveId;
  // The next header keeps the archive id and increments the volume number. Its block size stays 0
  // until the next mount.
  MakeVolumeHeader(header_, archiveId, header_.volumeNumber + 1, 0);
  UpdateHeaderChecksum(header_);
}

void TapeArchiveWriter::Read(void*, std::uint64_t, std::uint64_t& count) {
  count = 0;
  // An existing error is left as it is. These file-interface stubs only raise when nothing is
  // pending yet.
  if (!HasPendingError()) Raise(Common::kErrorNotSupported, "Read", 806);
}

void TapeArchiveWriter::Write(const void* buffer, std::uint64_t size, std::uint64_t& count) {
  count = 0;
  if (HasPendingError()) return;
  if (!cache_) {
    Raise(Common::kErrorFileCorrupted, "Write", 164);
    return;
  }
  // A non-zero flushPadding_ means Flush ran and "WPAD" has not yet taken its padding. Write is
  // refused until it does.
  if (flushPadding_ != 0) {
    Common::OnAssertionFailed(
        "!\"You should call IOCTL(write_padding_ioctl) between Flush and Write calls.\"",
        "core/backup/tape_writer.cpp", 170);
    Raise(Common::kErrorNotSupported, "Write", 171);
    return;
  }
  // A stopped archive takes nothing more (see Flush).
  if (stop_) {
    SetPendingError(stopError_);
    return;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  Common::Error carried;
  for (;;) {
    if (WriteDirect(bytes, size, count)) {
      if (stop_) {
        if (!HasPendingError()) SetPendingError(stopError_);
        return;
      }
      // The error is taken out of the pending slot and carried into the next FlushCache. There it
      // becomes the reason of a mount request, if one is needed.
      carried = TakePendingError();
      continue;
    }
    // Bytes that whole-block writing does not take are copied into the cache. The call returns
    // once the input is used up or the cache still has room.
    if (cacheFill_ < cacheCapacity_) {
      if (count == size) return;
      const std::uint64_t take = std::min<std::uint64_t>(cacheCapacity_ - cacheFill_, size - count);
      std::memcpy(cache_.get() + cacheFill_, bytes + count, take);
      cacheFill_ += static_cast<std::uint32_t>(take);
      count += take;
      if (cacheFill_ < cacheCapacity_) return;
    }
    FlushCache(carried);
    if (stop_) {
      if (!HasPendingError()) SetPendingError(stopError_);
      return;
    }
    carried = TakePendingError();
  }
}

bool TapeArchiveWriter::WriteDirect(const std::uint8_t* bytes, std::uint64_t size, std::uint64_t& count) {
  // Only inside a started volume: the first block of a tape carries the header and goes
  // through the cache.
  if (volumeBytes_ == 0 || blockSize_ == 0) return false;
  const std::uint64_t left = size - count;
  // Example with 512-byte blocks and a fill of 1300: partial is 276 and complete is 236. At least
  // 748 bytes must be left before this path is used.
  const std::uint32_t partial = cacheFill_ % blockSize_;
  const std::uint32_t complete = partial != 0 ? blockSize_ - partial : 0;
  // Worth it only when at least one whole block of the caller's bytes follows the cache.
  if (left < std::uint64_t{complete} + blockSize_ || cacheFill_ + complete > cacheCapacity_) return false;
  if (cacheFill_ != 0) {
    // The bytes in the cache go first: complete their last block and write them.
    std::memcpy(cache_.get() + cacheFill_, bytes + count, complete);
    cacheFill_ += complete;
    count += complete;
    // The topped-up cache now holds whole blocks; here 1536 bytes go out as three blocks.
    FlushCache(Common::SuccessError());
    return true;
  }
  if (!ReturnToResumePosition()) return true;
  // No more per drive call than a full cache would send.
  const std::uint64_t most = cacheCapacity_ / blockSize_ * std::uint64_t{blockSize_};
  const auto length = static_cast<std::uint32_t>(std::min(left / blockSize_ * blockSize_, most));
  const std::uint32_t written = WriteToDrive(bytes + count, length);
  count += written;
  Accounting(written, true, false);
  return true;
}

bool TapeArchiveWriter::WriteToCache(const void* bytes, std::uint64_t count, const Common::Error& carried) {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  for (;;) {
    if (HasPendingError()) return false;
    if (cacheFill_ < cacheCapacity_) {
      if (count == 0) return true;
      const std::uint32_t take = static_cast<std::uint32_t>(std::min<std::uint64_t>(cacheCapacity_ - cacheFill_, count));
      // A null source appends zeros. Flush uses this to write its padding.
      if (from != nullptr) {
        std::memcpy(cache_.get() + cacheFill_, from, take);
        from += take;
      } else {
        std::memset(cache_.get() + cacheFill_, 0, take);
      }
      cacheFill_ += take;
      count -= take;
      if (cacheFill_ < cacheCapacity_) return true;
    }
    FlushCache(carried);
    // If volumeBytes_ is 0 after a flush, no volume is under way: either no tape was mounted or a
    // full tape began the next volume. Flush must then build its footer again.
    if (volumeBytes_ == 0) return false;
  }
}

void TapeArchiveWriter::Flush() {
  if (HasPendingError()) return;
  if (!cache_) {
    Raise(Common::kErrorFileCorrupted, "Write", 164);
    return;
  }
  // A stopped archive takes nothing more: its blocks would land behind a failed one.
  if (stop_) {
    SetPendingError(stopError_);
    return;
  }
  for (;;) {
    // The padding depends on the block size of the tape the footer goes to: a volume
    // started by the previous attempt is mounted before the footer is built again.
    if (blockSize_ == 0) {
      MountTape();
      if (stop_ || blockSize_ == 0) return;
    }
    const Common::Error carried = TakePendingError();
    const std::uint32_t volumeNumber = header_.volumeNumber;
    // The data of the current volume, both cached and already on tape. The footer records this as
    // the volume's size.
    std::uint64_t dataBytes = cacheFill_ + volumeBytes_;
    const auto tableEnd = static_cast<std::uint32_t>(dataBytes + 12ull * volumeNumber);
    // This padding makes dataBytes + padding + 12 * volumeNumber + 64 the next multiple of
    // blockSize_. Example: dataBytes 1000, volume 1, 512-byte blocks give tableEnd 1012 and
    // padding (1075 | 511) + 1 - 1076 = 460.
    const std::uint32_t padding = ((tableEnd + 63) | (blockSize_ - 1)) + 1 - (tableEnd + 64);
    bool written = WriteToCache(nullptr, padding, carried);
    // After the padding come the records of earlier volumes, then this volume's record, then the
    // header byte-reversed.
    for (std::uint32_t i = 0; written && i + 1 < volumeNumber && i < volumeRecords_.size(); ++i)
      written = WriteToCache(&volumeRecords_[i], sizeof(VolumeRecord), carried);
    if (written) {
      const VolumeRecord current{header_.volumeId, dataBytes};
      written = WriteToCache(&current, sizeof current, carried);
    }
    if (written) {
      std::uint8_t reversed[kVolumeHeaderSize];
      std::reverse_copy(HeaderBytes(header_), HeaderBytes(header_) + kVolumeHeaderSize, reversed);
      written = WriteToCache(reversed, sizeof reversed, carried);
    }
    while (written && cacheFill_ != 0) {
      const std::uint32_t fillBefore = cacheFill_;
      FlushCache(carried);
      // An error, or a tape change that left bytes cached, abandons this attempt; the code after
      // the loop rebuilds the footer.
      if (HasPendingError() || (cacheFill_ != 0 && volumeBytes_ == 0)) written = false;
      else if (cacheFill_ == fillBefore) {
        // The footer does not end on a block boundary; nothing more can be written.
        Raise(Common::kErrorFileWrite, "FlushCache", 512);
        stop_ = true;
        return;
      }
    }
    if (written) {
      if (stop_) return;
      Drive().WriteFileMarks(1);
      // A full tape at the filemark closes the volume with its data size and moves on to the next
      // volume.
      if (GetPendingError().GetCode() == Common::kErrorDiskFull) {
        volumeBytes_ = dataBytes;
        flushPadding_ = 0;
        StartNextVolume();
        SetPendingError(stopError_);
      } else if (HasPendingError()) {
        // The volume cannot go on behind a filemark that failed: the error stays pending.
        stop_ = true;
      } else {
        volumeBytes_ += blockSize_;  // the filemark counts as one block
        // flushPadding_ counts every byte this Flush added behind the data: padding, tables,
        // reversed header and the block charged for the filemark.
        flushPadding_ = static_cast<std::uint32_t>(volumeBytes_ - dataBytes);
        // The next Write first returns to this position, behind the filemark.
        resumePosition_ = Drive().GetPosition();
      }
      return;
    }
    if (stop_) return;
    // When the tape changed during this attempt, the full volume's recorded size is subtracted.
    // Example: dataBytes 5000 and a full volume of 4096 leave 904 for the new volume.
    if (header_.volumeNumber != volumeNumber && volumeNumber - 1 < volumeRecords_.size()) {
      VolumeRecord& full = volumeRecords_[volumeNumber - 1];
      if (full.size <= dataBytes) {
        dataBytes -= full.size;
      } else {
        // The tape ended inside the footer: all data reached it.
        full.size = dataBytes;
        dataBytes = 0;
      }
    }
    // Only the data bytes are kept in the cache; the footer bytes cached by the failed attempt are
    // dropped.
    cacheFill_ = static_cast<std::uint32_t>(dataBytes);
  }
}

void TapeArchiveWriter::IOCTL(file_request* request) {
  switch (request->code) {
    case kRequestWritePadding: {
      if (HasPendingError()) return;
      auto* padding = static_cast<write_padding_ioctl*>(request);
      padding->padding = flushPadding_;
      padding->one = 1;
      padding->zero = 0;
      // Taking the padding clears it, which allows Write again.
      flushPadding_ = 0;
      return;
    }
    case kRequestGetMediaHeader: {
      auto* get = static_cast<get_media_header_ioctl*>(request);
      // The size is capped at the header size and written back, so the caller learns how many
      // bytes were copied.
      get->size = std::min<std::uint32_t>(get->size, kVolumeHeaderSize);
      std::memcpy(get->destination, HeaderBytes(header_), get->size);
      return;
    }
    case kRequestRefuseHeaders:
      refuseHeaders_ = true;
      return;
    case kRequestGetMediaInfo: {
      auto* info = static_cast<get_media_info_ioctl*>(request);
      info->info[0] = resumePosition_;
      info->info[1] = blockSize_;
      return;
    }
    case kRequestSetSplit:
      // Any non-zero byte turns splitting on. Only the next mount request reads it.
      split_ = static_cast<set_split_ioctl*>(request)->split != 0;
      return;
    default:
      TapeDriveDelegate::IOCTL(request);
  }
}

std::uint64_t TapeArchiveWriter::Seek(std::uint64_t position) {
  // Position 0 is accepted as a no-op and 0 is always returned, so Rewind and Size work.
  if (position != 0 && !HasPendingError()) Raise(Common::kErrorNotSupported, "Seek", 812);
  return 0;
}

std::uint64_t TapeArchiveWriter::SeekRel(std::int64_t delta) {
  if (delta != 0 && !HasPendingError()) Raise(Common::kErrorNotSupported, "SeekRel", 819);
  return 0;
}

std::uint64_t TapeArchiveWriter::SeekEnd(std::int64_t delta) {
  if (delta != 0 && !HasPendingError()) Raise(Common::kErrorNotSupported, "SeekEnd", 826);
  return 0;
}

void TapeArchiveWriter::Truncate(std::uint64_t) {
  if (!HasPendingError()) Raise(Common::kErrorNotSupported, "Truncate", 833);
}

std::unique_ptr<TapeArchiveWriter> CreateTapeArchiveWriter(std::shared_ptr<TapeDrive> drive, TapeCallback* callback,
                                                           std::uint32_t split, Common::Error& error,
                                                           const std::uint32_t* limits) {
  std::unique_ptr<TapeArchiveWriter> writer(
      new (std::nothrow) TapeArchiveWriter(std::move(drive), callback, (split & 0xFF) != 0, limits));
  if (!writer) {
    // The writer owns the callback whether or not it is created. When allocation fails, the
    // callback is deleted here.
    delete callback;
    error = Common::Error(Common::kErrorNoMemory, Common::FileErrorMessage(Common::kErrorNoMemory),
                          kSource.At("CreateTapeArchiveWriter", 880));
    return nullptr;
  }
  // Construction reports failures, such as bad limits or an unopenable drive, through the pending
  // error. That error is moved into the caller's error here.
  if (writer->HasPendingError()) {
    error = writer->TakePendingError();
    return nullptr;
  }
  error = Common::SuccessError();
  return writer;
}

}  // namespace backupmedia
