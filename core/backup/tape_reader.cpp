// The tape archive analysis and reader.
#include "core/backup/tape_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace backupmedia {
namespace {

// Source location attached to every error built by MakeError in this file.
constexpr Common::SourceFile kSource{"core/backup/tape_reader", 0x2c28140fee5ba586ULL};
constexpr Common::ErrorCode kErrorForeignTape = 0x2870002;
// Largest 32-bit value; it caps block counts and the byte length of a single drive read.
constexpr std::uint32_t kAllOnes = 0xFFFFFFFF;

// Zero passes because 0 & (0 - 1) is 0. For example, 8 & 7 is 0 and passes, while 12 & 11 is 8 and
// fails.
bool IsPowerOfTwoOrZero(std::uint64_t value) { return (value & (value - 1)) == 0; }

// Builds an error with the generic file message for `code` and the given function and line as its
// location.
Common::Error MakeError(Common::ErrorCode code, const char* function, std::uint32_t line) {
  return Common::Error(code, Common::FileErrorMessage(code), kSource.At(function, line));
}

// Errors of the drive that mean block 0 could not be read.
bool IsUnreadableTapeError(Common::ErrorCode code) {
  return code == Common::kErrorFileRead || code == Common::kErrorFileEnd || code == Common::kErrorFileSeek;
}

// A "does not exist" error whose reason is the drive error's reason chain (the drive's
// own node is dropped).
Common::Error MissingTapeError(const Common::Error& driveError, const char* function, std::uint32_t line) {
  // The drive's own node is left out, and its reason chain is hung under a "not found" error. The
  // chain's head count is raised because both the new error and driveError then share that node.
  Common::Error error = MakeError(Common::kErrorFileNotFound, function, line);
  if (Common::ErrorNode* reason = driveError.GetHead() ? driveError.GetHead()->reason : nullptr) {
    reason->refs.fetch_add(1);
    error.AddReason(Common::Error::FromHead(reason));
  }
  return error;
}

}  // namespace

// ---- analysis ----------------------------------------------------------------------

TapeArchiveInfo::TapeArchiveInfo(std::shared_ptr<TapeDrive> drive) : TapeDriveDelegate(std::move(drive)) { Open(); }

TapeArchiveInfo::~TapeArchiveInfo() = default;

// The base hooks do nothing. AnalyzeTape calls OnHeaderBlock for block 0 and calls both hooks for
// every accepted footer.
void TapeArchiveInfo::OnHeaderBlock(std::uint32_t, std::vector<std::uint8_t>&) {}
void TapeArchiveInfo::OnFooterBlocks(std::uint32_t, std::vector<std::uint8_t>&) {}

std::uint32_t TapeArchiveInfo::FooterBlockCount() const {
  // This is a ceiling division of the header's length plus 12 bytes per volume by the block size.
  // For example, with length 70000, volumeNumber 2 and block size 65536, (65535 + 70000 + 24) /
  // 65536 gives 2 blocks.
  const std::uint64_t blocks =
      (static_cast<std::uint64_t>(blockSize_) - 1 + header_.length + 12ull * header_.volumeNumber) / blockSize_;
  // The result is at least one block and at most kAllOnes.
  return blocks < 1 ? 1 : static_cast<std::uint32_t>(std::min<std::uint64_t>(blocks, kAllOnes));
}

void TapeArchiveInfo::AnalyzeTape() {
  // Does nothing if the constructor's Open left an error pending.
  if (HasPendingError()) return;
  std::uint32_t minimum = 0, maximum = 0, preferred = 0;
  // The largest block the drive supports sizes the buffer, so block 0 fits whatever its size is.
  GetBlockLimits(minimum, maximum, preferred);
  if (HasPendingError()) return;
  // The first block is read into a buffer that is not cleared (untouched pages stay
  // unmapped) and becomes the reader's block cache (TakeBuffer).
  std::vector<std::uint8_t> buffer;
  try {
    blockBuffer_.reset(new std::uint8_t[maximum]);
    blockBufferSize_ = maximum;
  } catch (const std::bad_alloc&) {
    SetPendingError(MakeError(Common::kErrorNoMemory, "AnalyzeTape", 160));
    return;
  }
  bool filemark = false;
  // Reads block 0 and returns its length. The filemark flag is not used here.
  blockSize_ = DetectBlockSize(blockBuffer_.get(), maximum, filemark);
  if (HasPendingError()) {
    // A read, end or seek failure on block 0 is reported as a missing tape, keeping the drive
    // error's reasons.
    if (IsUnreadableTapeError(GetPendingError().GetCode()))
      SetPendingError(MissingTapeError(GetPendingError(), "AnalyzeTape", 169));
    return;
  }
  if (!IsPowerOfTwoOrZero(blockSize_)) {
    SetPendingError(MakeError(Common::kErrorFileCorrupted, "AnalyzeTape", 177));
    return;
  }
  // A block 0 that does not parse as a volume header is reported as a foreign tape, with the parse
  // error as its reason.
  ReadHeaderBlock(blockBuffer_.get(), blockSize_);
  if (HasPendingError()) {
    Common::Error foreign(kErrorForeignTape, "The tape contains data written with a third-party software.",
                          kSource.At("AnalyzeTape", 185));
    foreign.AddReason(GetPendingError());
    SetPendingError(foreign);
    return;
  }
  try {
    // OnHeaderBlock receives a copy of block 0. The same vector is later reused and grown by
    // ReadFooterData.
    buffer.assign(blockBuffer_.get(), blockBuffer_.get() + blockSize_);
  } catch (const std::bad_alloc&) {
    SetPendingError(MakeError(Common::kErrorNoMemory, "AnalyzeTape", 160));
    return;
  }
  OnHeaderBlock(0, buffer);
  // Number of blocks a footer takes, derived from the header just parsed.
  const std::uint32_t blocks = FooterBlockCount();
  const std::uint64_t footerBytes = static_cast<std::uint64_t>(blocks) * blockSize_;
  std::uint32_t start = 0, found = 0;
  bool atEnd = false;
  // The loop walks the tape from filemark to filemark. Each pass seeks to `start`, skips one
  // filemark, and treats `next` (the block after it) as the end of a segment whose last block,
  // next - 1, is the filemark.
  while (!HasPendingError() && !atEnd) {
    SetPosition(start);
    ForwardSkipFileMarks(1);
    // Reaching the end of data is not a failure here: the error is cleared and this pass is the
    // last one.
    if (GetPendingError().GetCode() == Common::kErrorFileEnd) {
      SetPendingError(Common::SuccessError());
      atEnd = true;
    }
    std::uint32_t next = GetPosition();
    if (HasPendingError()) break;
    // The drive did not move, so there are no further filemarks. `next` is set one past `start`
    // and the loop stops after this pass.
    if (next == start) {
      atEnd = true;
      next = start + 1;
    } else if (atEnd) {
      next += 1;  // the end of data stands for a filemark
    }
    // The segment holds next - start - 1 data blocks. It needs at least `blocks` of them to hold a
    // footer. For example, with blocks 2 and start 0, next 3 is the smallest end that can be
    // checked.
    if (next - start <= blocks) {
      start = next;
      continue;
    }
    // A short read skips this segment. A drive error ends the walk at the loop condition.
    const std::uint32_t read = ReadFooterData(next, blocks, buffer);
    if (HasPendingError() || read < footerBytes) {
      start = next;
      continue;
    }
    // The footer must belong to this archive and volume and end exactly at its computed place.
    if (!CheckFooter(buffer.data(), read, next, header_.volumeId, header_.volumeNumber, header_.length)) {
      start = next;
      continue;
    }
    OnFooterBlocks(next, buffer);
    if (HasPendingError()) return;
    OnHeaderBlock(next, buffer);
    // `next` is at least 2 here, so `found` is nonzero once any footer has been accepted.
    found = next - 1;
    // At the end of data `next` was raised by one, so one is taken back to keep the block after
    // the real last position.
    mediaPosition_ = atEnd ? next - 1 : next;
    start = next;
  }
  // A drive failure during the walk stays the reason: the tape could not be read, which
  // says nothing about whether it is the last volume.
  if (HasPendingError()) return;
  // A tape with no accepted footer is not the archive's last volume.
  if (found == 0) SetPendingError(MakeError(Common::kErrorNotLastVolume, "AnalyzeTape", 241));
}

std::uint32_t TapeArchiveInfo::ReadFooterData(std::uint32_t position, std::uint32_t blocks,
                                              std::vector<std::uint8_t>& buffer) {
  // Reads the `blocks` blocks ending just before the filemark at position - 1. For example,
  // position 10 with blocks 2 reads blocks 7 and 8.
  if (HasPendingError()) return 0;
  // There must be room for the footer blocks in front of the filemark.
  if (position - 1 < blocks) {
    SetPendingError(MakeError(Common::kErrorFileCorrupted, "ReadFooterData", 126));
    return 0;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(blocks) * blockSize_;
  // A single drive read takes a 32-bit length, so the footer's byte count must fit one.
  if (bytes > kAllOnes) {
    SetPendingError(MakeError(Common::kErrorFileCorrupted, "ReadFooterData", 126));
    return 0;
  }
  try {
    // The buffer only grows, and new bytes are zeroed. Bytes past the read keep earlier contents.
    if (buffer.size() < bytes) buffer.resize(bytes, 0);
  } catch (const std::bad_alloc&) {
    SetPendingError(MakeError(Common::kErrorNoMemory, "ReadFooterData", 129));
    return 0;
  }
  SetPosition(position - blocks - 1);
  if (HasPendingError()) return 0;
  bool filemark = false;
  // Returns the byte count the drive reports. The filemark flag is dropped.
  return Read(buffer.data(), static_cast<std::uint32_t>(bytes), filemark);
}

void TapeArchiveInfo::ReadHeaderBlock(const std::uint8_t* bytes, std::uint32_t length) {
  // Wraps the bytes as a read-only file for the header parser.
  buf_ifile<std::uint8_t> file(bytes, length);
  // The parser's result, success included, replaces the pending error.
  SetPendingError(ReadVolumeHeader(&file, header_, false));
}

bool TapeArchiveInfo::CheckFooter(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t position,
                                  std::uint32_t volumeId, std::uint32_t volumeNumber, std::uint32_t headerLength) {
  buf_ifile<std::uint8_t> file(bytes, length);
  std::vector<VolumeRecord> table;
  // CheckLastVolume parses the footer into the table of volume records. A failure or an empty
  // table rejects the footer.
  if (CheckLastVolume(&file, header_.archiveId, volumeId, volumeNumber, table).Failed() || table.empty()) return false;
  const std::uint64_t block = blockSize_;
  const std::uint64_t last = table.back().size;
  // The filemark must lie exactly where the format puts it.
  if (block == 0 || static_cast<std::uint64_t>(position) - 1 !=
                        (block - 1 + 2ull * headerLength + 12ull * volumeNumber + last) / block)
    return false;
  // Every accepted footer replaces the records, so the last accepted one wins.
  records_ = table;
  std::uint64_t total = 0;
  for (const VolumeRecord& record : records_) {
    // A volume holds at most 0xFFFFFFFF blocks; an empty one (an empty archive, or a
    // footer that fell to the next tape) holds none.
    if (record.size != 0 && (record.size + block - 1) / block - 1 > 0xFFFFFFFEull) return false;
    total += record.size;
  }
  // The first accepted footer also records where the last volume starts. For example, sizes 100
  // and 50 give boundaries 100 and then 150.
  if (boundaries_.empty()) boundaries_.push_back(total - last);
  boundaries_.push_back(total);
  return true;
}

// Takes the saved block size and position instead of walking the tape.
void TapeArchiveInfo::RestoreMediaInfo(const TapeMediaInfo& info) {
  if (HasPendingError()) return;
  if (!IsPowerOfTwoOrZero(info.blockSize)) {
    SetPendingError(MakeError(Common::kErrorInvalidUsage, "RestoreMediaInfo", 251));
    return;
  }
  blockSize_ = info.blockSize;
  mediaPosition_ = info.position;
  maxTransfer_ = info.maxTransfer;
  // There must be at least one footer block and a filemark before the position, so 0 and 1 are
  // rejected.
  if (info.position == 0 || info.position == 1) {
    SetPendingError(MakeError(Common::kErrorFileCorrupted, "RestoreMediaInfo", 262));
    return;
  }
  // Sets the drive's block size to the saved one before any read.
  SetBlockSize(blockSize_);
  if (HasPendingError()) return;
  std::vector<std::uint8_t> buffer;
  // Reads only the last block before the filemark.
  std::uint32_t read = ReadFooterData(info.position, 1, buffer);
  if (HasPendingError()) return;
  if (read < blockSize_ || blockSize_ == 0) {
    SetPendingError(MakeError(blockSize_ == 0 ? Common::kErrorFileEnd : Common::kErrorFileCorrupted,
                              "RestoreMediaInfo", 281));
    return;
  }
  // The block's bytes are reversed before being parsed as a header. The parse gives header_ the
  // length and volume number that FooterBlockCount needs.
  std::reverse(buffer.begin(), buffer.begin() + read);
  ReadHeaderBlock(buffer.data(), read);
  if (HasPendingError()) return;
  const std::uint32_t blocks = FooterBlockCount();
  if (blocks <= 1) {
    // A one-block footer is already in the buffer, so its bytes are only put back in order.
    std::reverse(buffer.begin(), buffer.begin() + read);
  } else {
    // Otherwise the whole footer is read again, which overwrites the reversed block.
    read = ReadFooterData(info.position, blocks, buffer);
    if (read < static_cast<std::uint64_t>(blocks) * blockSize_) {
      if (!HasPendingError()) SetPendingError(MakeError(Common::kErrorFileCorrupted, "RestoreMediaInfo", 301));
      return;
    }
  }
  // A passing check also sets records_ and boundaries_, which the reader copies.
  if (!CheckFooter(buffer.data(), read, info.position, header_.volumeId, header_.volumeNumber, header_.length) &&
      !HasPendingError())
    SetPendingError(MakeError(Common::kErrorFileCorrupted, "RestoreMediaInfo", 315));
}

// ---- reader ------------------------------------------------------------------------

TapeArchiveReader::TapeArchiveReader(std::shared_ptr<TapeDrive> drive, TapeCallback* callback,
                                     TapeArchiveInfo& analysis)
    : TapeDriveDelegate(std::move(drive)),
      CallbackHolder(callback),
      blockSize_(analysis.BlockSize()),
      archiveId_(analysis.Header().archiveId),
      volumeCount_(analysis.Header().volumeNumber),
      currentVolume_(analysis.Header().volumeNumber - 1),
      headerLength_(analysis.Header().length),
      dataOffset_(analysis.Header().dataOffset),
      mediaPosition_(analysis.MediaPosition()),
      maxTransfer_(analysis.MaxTransfer()),
      boundaries_(analysis.Boundaries()) {
  // The reader copies the analysis's header fields and takes currentVolume_ as the last volume,
  // the one whose footer the analysis read.
  const std::vector<VolumeRecord>& records = analysis.Records();
  try {
    // volumeStarts_ holds a single entry on every early exit, so Size() returns 0 for a reader
    // whose construction failed.
    volumeStarts_.assign(1, 0);
    // The footer's table must list exactly one record per volume.
    if (records.size() != volumeCount_) {
      Raise(Common::kErrorFileCorrupted, "TapeArchiveReader", 343);
      return;
    }
    Drive().Open();
    // Continues from wherever the analysis left the drive.
    drivePosition_ = Drive().GetPosition();
    std::uint32_t minimum = 0, maximum = 0, preferred = 0;
    Drive().GetBlockLimits(minimum, maximum, preferred);
    if (HasPendingError()) return;
    // The cache must hold both the largest drive block and the archive's block.
    cacheSize_ = std::max(maximum, blockSize_);
    std::uint32_t taken = 0;
    cache_ = analysis.TakeBuffer(taken);
    // The analysis buffer is reused when it is large enough. Otherwise it is freed and a new one
    // is allocated.
    if (taken < cacheSize_) cache_.reset(new std::uint8_t[cacheSize_]);
    volumeStarts_.assign(volumeCount_ + 1, 0);
    volumeIds_.assign(volumeCount_, 0);
  } catch (const std::bad_alloc&) {
    volumeStarts_.assign(1, 0);
    Raise(Common::kErrorNoMemory, "TapeArchiveReader", 350);
    return;
  }
  const std::uint64_t block = blockSize_;
  for (std::uint32_t i = 0; i < volumeCount_; ++i) {
    // A zero block size or a volume over the 32-bit block limit marks the footer as corrupt.
    if (block == 0 || (records[i].size != 0 && (block + records[i].size - 1) / block - 1 > 0xFFFFFFFEull)) {
      volumeStarts_.assign(1, 0);
      Raise(Common::kErrorFileCorrupted, "TapeArchiveReader", 364);
      return;
    }
    // Running sums of the volume sizes. For example, sizes 100, 100 and 100 give starts 0, 100,
    // 200, 300, and the last entry is Total().
    volumeStarts_[i + 1] = volumeStarts_[i] + records[i].size;
    volumeIds_[i] = records[i].volumeId;
  }
}

TapeArchiveReader::~TapeArchiveReader() = default;

void TapeArchiveReader::Raise(Common::ErrorCode code, const char* function, std::uint32_t line) {
  SetPendingError(MakeError(code, function, line));
}

std::uint32_t TapeArchiveReader::FindVolume(std::uint64_t offset) const {
  // Searches starts 1 through volumeCount_ - 1 and gives the volume i with starts[i] <= offset <
  // starts[i + 1]. Offsets at or past the total map to the last volume. With starts 0, 100, 150,
  // 200: offset 50 maps to 0, offset 120 to 1, and offset 250 to 2.
  if (volumeCount_ <= 1) return 0;
  auto first = volumeStarts_.begin() + 1, last = volumeStarts_.begin() + volumeCount_;
  return static_cast<std::uint32_t>(std::upper_bound(first, last, offset) - volumeStarts_.begin()) - 1;
}

// Returns 0 when the constructor failed, as shown by volumeStarts_ having no entry per volume.
std::uint64_t TapeArchiveReader::Size() { return volumeCount_ != 0 && volumeStarts_.size() > volumeCount_ ? Total() : 0; }

// Seeks only move position_, with no drive I/O and no range check. Read and AdjustPosition reject
// positions out of range.
std::uint64_t TapeArchiveReader::Seek(std::uint64_t position) {
  position_ = static_cast<std::int64_t>(position);
  return position;
}

std::uint64_t TapeArchiveReader::SeekRel(std::int64_t delta) {
  position_ += delta;
  return static_cast<std::uint64_t>(position_);
}

std::uint64_t TapeArchiveReader::SeekEnd(std::int64_t delta) {
  position_ = static_cast<std::int64_t>(Size()) + delta;
  return static_cast<std::uint64_t>(position_);
}

bool TapeArchiveReader::ChangeVolume(std::uint32_t index) {
  // The loop asks for the tape and then tries to open it, repeating while the open fails. Without
  // a callback, the open's error ends the loop at the next check. With a callback, its answer
  // decides whether the loop goes on.
  if (index == currentVolume_) return true;
  do {
    GenerateReadCallback(index);
    if (HasPendingError()) return false;
    OpenVolume(index);
  } while (HasPendingError());
  return true;
}

void TapeArchiveReader::Read(void* buffer, std::uint64_t size, std::uint64_t& done) {
  done = 0;
  // Reads nothing when an error is pending, the size is zero, or the position is outside the
  // archive.
  if (HasPendingError() || size == 0 || position_ < 0 || static_cast<std::uint64_t>(position_) >= Size()) return;
  auto* out = static_cast<std::uint8_t*>(buffer);
  const auto position = static_cast<std::uint64_t>(position_);
  // The request is clamped to the end of the archive.
  std::uint64_t left = std::min(size, Total() - position);
  const std::uint32_t firstVolume = FindVolume(position);
  const std::uint32_t lastVolume = FindVolume(position + left - 1);
  // The part on the volume in the drive comes first, before any tape change.
  const std::uint32_t inDrive = currentVolume_;
  // The volume already in the drive is read first when it lies after the first volume of the
  // range, so its tape is used before another tape is asked for.
  const bool inDriveFirst = firstVolume < inDrive && inDrive != kUnknown && inDrive <= lastVolume;
  std::uint64_t inDriveRead = 0;
  if (inDriveFirst) {
    const std::uint64_t start = volumeStarts_[inDrive];
    const std::uint64_t end = std::min(position + left, volumeStarts_[inDrive + 1]);
    // The in-drive part goes to its own place in the output. For example, with starts 0, 100, 200,
    // 300, position 50 and size 200 while volume 1 is loaded, bytes 100 to 200 land at out + 50.
    inDriveRead = ReadWithRetry(out + (start - position), start, end - start);
    if (HasPendingError()) return;
  }
  for (std::uint32_t i = firstVolume; i <= lastVolume; ++i) {
    // The bytes of the request that lie on volume i from the current position onward.
    const std::uint64_t chunk = std::min(left, volumeStarts_[i + 1] - static_cast<std::uint64_t>(position_));
    std::uint64_t read = 0;
    // The part already read is counted here in its turn, keeping `done` and position_ in order.
    if (inDriveFirst && i == inDrive) {
      read = inDriveRead;
    } else {
      if (!ChangeVolume(i)) return;
      read = ReadWithRetry(out, static_cast<std::uint64_t>(position_), chunk);
    }
    done += read;
    position_ += static_cast<std::int64_t>(read);
    // A short part ends the read at the bytes delivered.
    if (HasPendingError() || read < chunk) return;
    out += chunk;
    left -= chunk;
  }
}

std::uint64_t TapeArchiveReader::ReadWithRetry(std::uint8_t* out, std::uint64_t offset, std::uint64_t count) {
  // A read that stops on an I/O error is offered to the callback, which may let it resume where it
  // stopped. Any other error, no callback, or a declining answer ends the attempt.
  if (HasPendingError()) return 0;
  std::uint64_t sum = 0;
  for (;;) {
    const std::uint64_t read = ReadFromDrive(out + sum, offset, count);
    sum += read;
    if (!HasPendingError() || !IsPosixIoError(GetPendingError())) break;
    offset += read;
    count -= read;
    if (!InvokeInteraction()) break;
  }
  return sum;
}

std::uint64_t TapeArchiveReader::ReadFromDrive(std::uint8_t* out, std::uint64_t offset, std::uint64_t count) {
  if (count == 0 || currentVolume_ == kUnknown) return 0;
  const std::uint64_t block = blockSize_;
  // Converts the archive offset to a byte offset on the current tape, whose data begins
  // dataOffset_ bytes in. For example, with block 65536, dataOffset 512 and offset 1000, tape is
  // 1512 and a count of 70000 covers blocks 0 and 1.
  std::uint64_t tape = offset + dataOffset_ - volumeStarts_[currentVolume_];
  auto first = static_cast<std::uint32_t>(tape / block);
  auto last = static_cast<std::uint32_t>((tape + count - 1) / block);
  std::uint64_t result = 0, tail = 0;
  if (last == cachedBlock_ && first != last) {
    // The last block of the request is in the cache: copy it now, before reads replace it.
    tail = (tape + count - 1) % block + 1;
    std::memcpy(out + count - tail, cache_.get(), tail);
    count -= tail;
    last -= 1;
  }
  bool filemark = false;
  // Each pass copies from the cached block, fills the cache with one block, or reads whole blocks
  // directly. It stops on an error, a filemark, or when the count runs out.
  while (!HasPendingError() && first <= last && !filemark && count != 0) {
    const std::uint64_t inBlock = tape % block;
    if (first == cachedBlock_) {
      const std::uint64_t take = std::min(count, block - inBlock);
      std::memcpy(out, cache_.get() + inBlock, take);
      out += take;
      tape += take;
      result += take;
      count -= take;
      first += 1;
      continue;
    }
    // The drive is moved only when it is not already at the wanted block. A failed move leaves its
    // position unknown.
    if (first != drivePosition_) {
      Drive().SetPosition(first);
      if (HasPendingError()) {
        drivePosition_ = kUnknown;
        break;
      }
      drivePosition_ = first;
    }
    // The number of bytes needed to bring `out` up to a 16-byte boundary, from 0 to 15.
    const std::uint64_t align = (16 - (reinterpret_cast<std::uintptr_t>(out) & 15)) & 15;
    // A request that starts inside a block, or is too short for a whole aligned block, goes
    // through the cache. The next pass then copies from it.
    if (inBlock != 0 || count < block + align) {
      const std::uint32_t read = Drive().TapeDriveDelegate::Read(cache_.get(), blockSize_, filemark);
      if (HasPendingError() || filemark) {
        drivePosition_ = cachedBlock_ = kUnknown;
        break;
      }
      // A block read that returns anything other than the full block size means the tape is
      // corrupt.
      if (read != blockSize_) {
        drivePosition_ = cachedBlock_ = kUnknown;
        Raise(Common::kErrorFileCorrupted, "ReadFromDrive", 583);
        break;
      }
      cachedBlock_ = first;
      drivePosition_ = first + 1;
      continue;
    }
    // Whole blocks straight into the caller's buffer, at a 16-byte aligned address.
    const std::uint64_t room = count - align;
    std::uint64_t blocks = 1;
    // With no limit, or a limit larger than the room, as many blocks as fit are read. A limit
    // above one block gives limit / block blocks. Otherwise one block is read.
    if (maxTransfer_ == 0 || maxTransfer_ > room) blocks = room / block;
    else if (maxTransfer_ > block) blocks = maxTransfer_ / block;
    // One drive call moves at most 4 GiB - 1 bytes.
    blocks = std::min<std::uint64_t>(blocks, kAllOnes / block);
    const std::uint32_t read =
        Drive().TapeDriveDelegate::Read(out + align, static_cast<std::uint32_t>(blocks * block), filemark);
    // Bytes past the last whole block are not counted. A short read that was not stopped by a
    // filemark is corrupt.
    const std::uint64_t got = read / block;
    if (!HasPendingError() && got != blocks && !filemark) Raise(Common::kErrorFileCorrupted, "ReadFromDrive", 610);
    const std::uint64_t bytes = got * block;
    // The data is moved back from the aligned address to where the caller expects it.
    if (align != 0 && bytes != 0) std::memmove(out, out + align, bytes);
    out += bytes;
    tape += bytes;
    result += bytes;
    count -= bytes;
    first += static_cast<std::uint32_t>(got);
    drivePosition_ = HasPendingError() || filemark ? kUnknown : first;
  }
  // The tail copied at the start is counted only if everything before it arrived.
  return count == 0 ? result + tail : result;
}

void TapeArchiveReader::OpenVolume(std::uint32_t index) {
  Drive().Open();
  // A failed open, or a volume that is already loaded, changes nothing.
  if (HasPendingError() || index == currentVolume_) return;
  // State is cleared first, so a failed open leaves no volume counted as loaded.
  currentVolume_ = kUnknown;
  headerLength_ = 0;
  dataOffset_ = 0;
  drivePosition_ = kUnknown;
  cachedBlock_ = kUnknown;
  bool filemark = false;
  const std::uint32_t length = Drive().DetectBlockSize(cache_.get(), cacheSize_, filemark);
  if (HasPendingError()) {
    if (IsUnreadableTapeError(GetPendingError().GetCode()))
      SetPendingError(MissingTapeError(GetPendingError(), "OpenVolume", 824));
    return;
  }
  // A missing or non-power-of-two first block means this is not a tape of this archive.
  if (length == 0 || !IsPowerOfTwoOrZero(length)) {
    Raise(Common::kErrorFileNotFound, "OpenVolume", 832);
    return;
  }
  blockSize_ = length;
  VolumeHeader header{};
  buf_ifile<std::uint8_t> file(cache_.get(), length);
  if (ReadVolumeHeader(&file, header, false).Failed() || header.archiveId != archiveId_ ||
      header.volumeNumber != index + 1 || index >= volumeCount_ || header.volumeId != volumeIds_[index]) {
    Raise(Common::kErrorFileNotFound, "OpenVolume", 847);
    return;
  }
  currentVolume_ = index;
  // Block 0 is now in the cache, and the drive stands after it unless a filemark followed.
  cachedBlock_ = 0;
  headerLength_ = header.length;
  dataOffset_ = header.dataOffset;
  drivePosition_ = filemark ? kUnknown : 1;
}

void TapeArchiveReader::GenerateReadCallback(std::uint32_t index) {
  TapeCallback* callback = Callback();
  if (callback == nullptr) return;
  // The drive is closed before the callback so a tape can be swapped.
  Drive().Close();
  callback->Reset();
  callback->direction = 0;
  callback->kind = kTapeInsertTape;
  callback->requestFlag = true;
  callback->reason = MakeError(Common::kErrorFileNotFound, "GenerateReadCallback", 458);
  // Volume numbers in callbacks are 1-based.
  callback->volumeNumber = static_cast<std::uint64_t>(index) + 1;
  callback->archiveId = archiveId_;
  if (index < volumeCount_) callback->volumeId = volumeIds_[index];
  callback->Invoke();
  ProcessCallbackResult();
}

bool TapeArchiveReader::InvokeInteraction() {
  TapeCallback* callback = Callback();
  if (callback == nullptr) return false;
  // The pending error is copied before Reset and passed as the reason.
  const Common::Error pending = GetPendingError();
  callback->Reset();
  callback->direction = 0;
  callback->kind = kTapeIoError;
  callback->reason = pending;
  callback->requestFlag = true;
  callback->volumeNumber = static_cast<std::uint64_t>(currentVolume_) + 1;
  callback->archiveId = archiveId_;
  if (currentVolume_ < volumeCount_) callback->volumeId = volumeIds_[currentVolume_];
  callback->Invoke();
  ProcessCallbackResult();
  // True only when the answer cleared the error, which lets ReadWithRetry try again.
  return !HasPendingError();
}

void TapeArchiveReader::ProcessCallbackResult() {
  TapeCallback* callback = Callback();
  // Answer 0 clears the error. Any other answer keeps the callback's reason, and answer 1 without
  // a failing reason becomes a cancel. Callers check for a callback before calling this.
  if (callback->answer == 0) {
    SetPendingError(Common::SuccessError());
    return;
  }
  SetPendingError(callback->reason);
  if (callback->answer == 1 && !callback->reason.Failed()) Raise(Common::kErrorCanceled, "ProcessCallbackResult", 506);
}

void TapeArchiveReader::AdjustPosition() {
  if (HasPendingError()) return;
  // A negative position is moved to 0 without touching the drive.
  if (position_ < 0) {
    position_ = 0;
    return;
  }
  if (static_cast<std::uint64_t>(position_) >= Size()) {
    Raise(Common::kErrorFileEnd, "AdjustPosition", 666);
    return;
  }
  const std::uint32_t index = FindVolume(static_cast<std::uint64_t>(position_));
  if (!ChangeVolume(index)) return;
  // The block on the position's volume that holds tape byte position_ + dataOffset_ - 1.
  const auto block =
      static_cast<std::uint32_t>((static_cast<std::uint64_t>(position_) + dataOffset_ - 1 - volumeStarts_[index]) /
                                 blockSize_);
  if (block != drivePosition_) {
    Drive().SetPosition(block);
    drivePosition_ = HasPendingError() ? kUnknown : block;
  }
}

void TapeArchiveReader::IOCTL(file_request* request) {
  switch (request->code) {
    case kRequestNextBoundary: {
      if (boundaries_.empty()) {
        if (!HasPendingError()) Raise(Common::kErrorFileEnd, "IOCTL", 747);
        return;
      }
      // toFirst jumps to the first boundary. Otherwise the first entry, in vector order, past the
      // position is taken.
      if (static_cast<set_next_boundary_ioctl*>(request)->toFirst != 0) {
        position_ = static_cast<std::int64_t>(boundaries_.front());
        return;
      }
      for (std::uint64_t boundary : boundaries_) {
        if (static_cast<std::int64_t>(boundary) > position_) {
          position_ = static_cast<std::int64_t>(boundary);
          return;
        }
      }
      if (!HasPendingError()) Raise(Common::kErrorFileEnd, "IOCTL", 763);
      return;
    }
    case kRequestNextFilemark: {
      // Puts the right tape in and the drive at the position's block before the filemark is
      // skipped.
      AdjustPosition();
      if (HasPendingError()) return;
      const std::uint32_t index = FindVolume(static_cast<std::uint64_t>(position_));
      const std::uint32_t from = drivePosition_;
      Drive().ForwardSkipFileMarks(1);
      drivePosition_ = Drive().GetPosition();
      if (!HasPendingError() && from != kUnknown && drivePosition_ == from + 1) {
        // The drive stood on the filemark that ends the previous segment: the position is the
        // start of a segment, whose own filemark is the next one.
        Drive().ForwardSkipFileMarks(1);
        drivePosition_ = Drive().GetPosition();
      }
      // The end of data counts as the volume's last filemark, so the position becomes the volume's
      // end.
      if (GetPendingError().GetCode() == Common::kErrorFileEnd) {
        SetPendingError(Common::SuccessError());
        drivePosition_ = kUnknown;
        position_ = static_cast<std::int64_t>(volumeStarts_[index + 1]);
        return;
      }
      if (HasPendingError()) return;
      // The block after the filemark, turned back into an archive offset and capped at the
      // volume's end. For example, with block 5, size 65536, start 0 and dataOffset 512, it gives
      // 327168.
      const std::uint64_t after = static_cast<std::uint64_t>(drivePosition_) * blockSize_ + volumeStarts_[index] - dataOffset_;
      position_ = static_cast<std::int64_t>(std::min(volumeStarts_[index + 1], after));
      return;
    }
    case kRequestSkipPadding: {
      AdjustPosition();
      if (HasPendingError()) return;
      // At the first boundary there is no padding to skip.
      if (!boundaries_.empty() && static_cast<std::uint64_t>(position_) == boundaries_.front()) return;
      const std::uint32_t from = drivePosition_;
      Drive().ForwardSkipFileMarks(1);
      if (HasPendingError()) return;
      std::uint32_t block = Drive().GetPosition();
      if (HasPendingError()) return;
      if (from != kUnknown && block == from + 1 &&
          std::find(boundaries_.begin(), boundaries_.end(), static_cast<std::uint64_t>(position_)) != boundaries_.end()) {
        // The drive stood on the filemark before an empty segment, whose data ends where it
        // starts: its own padding, footer and filemark follow.
        Drive().ForwardSkipFileMarks(1);
        if (HasPendingError()) return;
        block = Drive().GetPosition();
        if (HasPendingError()) return;
      }
      drivePosition_ = block;
      // The block after the filemark becomes an archive offset on the loaded volume.
      position_ = static_cast<std::int64_t>(volumeStarts_[currentVolume_] + static_cast<std::uint64_t>(block) * blockSize_ -
                                            kVolumeHeaderSize);
      return;
    }
    case kRequestGetArchiveId: {
      if (HasPendingError()) return;
      auto* get = static_cast<get_archive_id_ioctl*>(request);
      // The first output field is always 0.
      get->zero = 0;
      get->archiveId = archiveId_;
      return;
    }
    case kRequestGetVolumeBounds: {
      // A position outside the archive has no volume, so end of file is reported.
      if (position_ < 0 || static_cast<std::uint64_t>(position_) >= Size()) {
        if (!HasPendingError()) Raise(Common::kErrorFileEnd, "IOCTL", 704);
        return;
      }
      auto* bounds = static_cast<get_volume_bounds_ioctl*>(request);
      const std::uint32_t index = FindVolume(static_cast<std::uint64_t>(position_));
      bounds->start = volumeStarts_[index];
      bounds->length = volumeStarts_[index + 1] - volumeStarts_[index];
      return;
    }
    case FileRequestCode("GMIO"): {
      auto* info = static_cast<tape_drive_request*>(request);
      // The caller's pointer receives two 32-bit values: the media position and the block size.
      auto* values = static_cast<std::uint32_t*>(info->pointer);
      values[0] = mediaPosition_;
      values[1] = blockSize_;
      return;
    }
    default:
      // Requests not handled here go to the drive delegate.
      TapeDriveDelegate::IOCTL(request);
  }
}

std::unique_ptr<TapeArchiveReader> CreateTapeArchiveReader(std::shared_ptr<TapeDrive> drive, TapeCallback* callback,
                                                           Common::Error& error, const TapeMediaInfo* mediaInfo) {
  // The callback is held so it is deleted on every failure until the reader takes it.
  std::unique_ptr<TapeCallback> owned(callback);
  std::unique_ptr<TapeArchiveInfo> analysis(new (std::nothrow) TapeArchiveInfo(drive));
  if (!analysis) {
    error = MakeError(Common::kErrorNoMemory, "CreateTapeArchiveReader", 300);
    return nullptr;
  }
  // A pending error from the analysis constructor's Open makes either step return at once, and it
  // is reported below.
  if (mediaInfo != nullptr) analysis->RestoreMediaInfo(*mediaInfo);
  else analysis->AnalyzeTape();
  if (analysis->HasPendingError()) {
    error = analysis->TakePendingError();
    return nullptr;
  }
  TapeCallback* handedOver = owned.release();
  // The reader copies what it needs from the analysis and takes its buffer. The analysis is
  // destroyed on return.
  std::unique_ptr<TapeArchiveReader> reader(new (std::nothrow) TapeArchiveReader(std::move(drive), handedOver, *analysis));
  if (!reader) {
    delete handedOver;
    error = MakeError(Common::kErrorNoMemory, "CreateTapeArchiveReader", 300);
    return nullptr;
  }
  // A constructor failure shows up only as the reader's pending error.
  if (reader->HasPendingError()) {
    error = reader->TakePendingError();
    return nullptr;
  }
  error = Common::SuccessError();
  return reader;
}

}  // namespace backupmedia
