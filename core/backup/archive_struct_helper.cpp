// Building, checksumming, reading and checking volume headers; reading footers.
#include "core/backup/archive_struct_helper.h"

#include <algorithm>
#include <new>

#include "core/common/assert.h"
#include "core/common/checksum.h"
#include "core/common/random.h"

namespace backupmedia {
namespace {

constexpr Common::SourceFile kSource{"core/backup/archive_struct_helper", 0x2ec441f255ed3522ULL};
constexpr Common::ErrorCode kErrorLockFailed = 0x40017;
constexpr const char* kAssertFile = "core/backup/archive_struct_helper.cpp";
// Field offsets inside the header bytes.
constexpr std::size_t kChecksumOffset = 24;
constexpr std::size_t kDataOffsetOffset = 28;

// Both helpers pair the code's message with the given function name and number as the error's
// location.
Common::Error Corrupted(const char* function, std::uint32_t line) {
  return Common::Error(Common::kErrorFileCorrupted, Common::FileErrorMessage(Common::kErrorFileCorrupted),
                       kSource.At(function, line));
}

Common::Error NoMemory(const char* function, std::uint32_t line) {
  return Common::Error(Common::kErrorNoMemory, Common::FileErrorMessage(Common::kErrorNoMemory),
                       kSource.At(function, line));
}

// memcpy reads four bytes from any alignment, in host byte order.
std::uint32_t LoadU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// This is Adler-32 seeded with 1 over the first length bytes, with the checksum field counted as
// zero. The stored value is put back, so the bytes are unchanged on return. Every caller has
// already capped length at kVolumeHeaderMaxLength.
std::uint32_t HeaderChecksum(std::uint8_t* bytes, std::uint32_t length) {
  std::uint8_t saved[4];
  std::memcpy(saved, bytes + kChecksumOffset, 4);
  std::memset(bytes + kChecksumOffset, 0, 4);
  const std::uint32_t sum = Common::Adler32(bytes, length, 1);
  std::memcpy(bytes + kChecksumOffset, saved, 4);
  return sum;
}

// Checks header bytes held in a buffer of kVolumeHeaderMaxLength bytes.
Common::Error CheckHeaderBytes(std::uint8_t* bytes) {
  // The header is copied out so its fields can be read aligned; the checksum still runs over the
  // buffer, which can reach past sizeof header.
  VolumeHeader header;
  std::memcpy(&header, bytes, sizeof header);
  if (header.magic != kOldVolumeHeaderMagic2 && header.magic != kOldVolumeHeaderMagic1 &&
      header.magic != kVolumeHeaderMagic)
    return Corrupted("CheckVolumeHeader", 325);
  if (header.volumeNumber == 0) return Corrupted("CheckVolumeHeader", 330);
  if (header.archiveId == 0) return Corrupted("CheckVolumeHeader", 335);
  // Both old magics pass after only the volume-number and archive-id tests. A current header whose
  // length is at most kVolumeHeaderMinLength is accepted without a checksum.
  if (header.magic != kVolumeHeaderMagic) return Common::Error();
  if (header.length <= kVolumeHeaderMinLength) return Common::Error();
  if (header.length > kVolumeHeaderMaxLength) return Corrupted("CheckVolumeHeader", 341);
  if (HeaderChecksum(bytes, header.length) != header.checksum) return Corrupted("CheckVolumeHeader", 349);
  return Common::Error();
}

// Allocates the vector's records; false when memory runs out.
bool SizeRecords(std::vector<VolumeRecord>& records, std::uint32_t count) {
  // bad_alloc from resize becomes false, so callers return a no-memory error instead of throwing.
  try {
    records.resize(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return records.size() == count;
}

// The older footer: u64 sizes before the magic, no ids.
Common::Error ReadBackupVolumeFooter(ri_file& file, std::uint32_t volumeNumber, std::vector<VolumeRecord>& records) {
  // Capping the count at 1000000 bounds the table at 8 MB before anything is allocated.
  if (volumeNumber > 1000000) return Corrupted("ReadBackupVolumeFooter", 153);
  const std::int64_t tableBytes = 8 * static_cast<std::int64_t>(volumeNumber);
  // The volumeNumber u64 sizes sit right before the 4-byte footer magic; for volume 3 the seek
  // goes 28 bytes back from the end. At least 12 bytes, the size of an old header, must lie in
  // front.
  const auto start = static_cast<std::int64_t>(file.SeekEnd(-(4 + tableBytes)));
  if (start < 12) return Corrupted("ReadBackupVolumeFooter", 159);
  std::vector<std::uint64_t> sizes;
  try {
    sizes.resize(volumeNumber);
  } catch (const std::bad_alloc&) {
    return NoMemory("ReadBackupVolumeFooter", 171);
  }
  file.Read(sizes.data(), static_cast<std::uint64_t>(tableBytes));
  if (file.HasPendingError()) return file.TakePendingError();
  if (!SizeRecords(records, volumeNumber)) return NoMemory("ReadBackupVolumeFooter", 171);
  // Old footers hold no ids, so each record gets 0 as its first field and its size as the second.
  for (std::uint32_t i = 0; i < volumeNumber; ++i) records[i] = VolumeRecord{0, sizes[i]};
  return Common::Error();
}

// The current footer: the records, then the header reversed.
Common::Error ReadTapeBackupVolumeFooter(ri_file& file, const std::uint64_t& archiveId, std::uint32_t volumeId,
                                         std::uint32_t volumeNumber, std::vector<VolumeRecord>& records) {
  // The header is stored byte-reversed, so its little-endian length field (offsets 4 and 5) ends
  // up at end −5 and end −6. Read from end −6, the high byte comes first: 0x00, 0x40 gives 64.
  std::uint8_t lengthBytes[2];
  file.SeekEnd(-6);
  file.Read(lengthBytes, 2);
  if (file.HasPendingError()) return file.TakePendingError();
  std::uint32_t length = lengthBytes[1] | static_cast<std::uint32_t>(lengthBytes[0]) << 8;
  // The clamp keeps the read inside the buffer below.
  if (length > kVolumeHeaderMaxLength) length = kVolumeHeaderMaxLength;
  std::uint8_t bytes[kVolumeHeaderMaxLength] = {};
  file.SeekEnd(-static_cast<std::int64_t>(length));
  file.Read(bytes, length);
  if (file.HasPendingError()) return file.TakePendingError();
  // Reversing puts the header back into its normal byte order before it is checked.
  std::reverse(bytes, bytes + length);
  if (Common::Error error = CheckHeaderBytes(bytes); error.Failed()) return error;
  VolumeHeader header;
  std::memcpy(&header, bytes, sizeof header);
  // The footer must carry the caller's archive id, volume id and volume number.
  if (header.archiveId != archiveId || header.volumeId != volumeId || header.volumeNumber != volumeNumber)
    return Corrupted("ReadTapeBackupVolumeFooter", 219);
  // Each record takes 12 bytes; for volume 5, 60 bytes are read, ending where the reversed header
  // starts.
  const std::int64_t tableBytes = 12 * static_cast<std::int64_t>(volumeNumber);
  const auto start = static_cast<std::int64_t>(file.SeekEnd(-(static_cast<std::int64_t>(length) + tableBytes)));
  // A table that cannot lie in the file would only fail to read; do not allocate for it.
  if (start < 0)
    return Common::Error(Common::kErrorFileEnd, Common::FileErrorMessage(Common::kErrorFileEnd),
                         kSource.At("ReadTapeBackupVolumeFooter", 226));
  if (!SizeRecords(records, volumeNumber)) return NoMemory("ReadTapeBackupVolumeFooter", 224);
  file.Read(records.data(), static_cast<std::uint64_t>(tableBytes));
  if (file.HasPendingError()) return file.TakePendingError();
  return Common::Error();
}

}  // namespace

void MakeVolumeHeader(VolumeHeader& header, const std::uint64_t& archiveId, std::uint32_t volumeNumber,
                      std::uint32_t extra) {
  // Zeroing first leaves flags, the checksum and any unused bytes at 0; data begins extra bytes
  // after the fixed-size header.
  std::memset(&header, 0, sizeof header);
  header.magic = kVolumeHeaderMagic;
  header.length = kVolumeHeaderSize;
  header.archiveId = archiveId;
  header.volumeNumber = volumeNumber;
  header.dataOffset = kVolumeHeaderSize + extra;
  // The draw repeats until the result is nonzero, so a made header never carries volume id 0.
  do {
    Common::GenerateRandom(&header.volumeId, sizeof header.volumeId, false);
  } while (header.volumeId == 0);
}

// The length is capped at kVolumeHeaderSize so the sum stays inside the struct; the checksum field
// is zeroed first, matching HeaderChecksum, which counts it as zero.
void UpdateHeaderChecksum(VolumeHeader& header) {
  header.checksum = 0;
  if (header.length > kVolumeHeaderSize) header.length = kVolumeHeaderSize;
  header.checksum = Common::Adler32(&header, header.length, 1);
}

Common::Error CheckVolumeHeader(const VolumeHeader& header) {
  // A zeroed buffer of the largest length lets the checksum cover header.length bytes, with bytes
  // past the struct counted as zero.
  std::uint8_t bytes[kVolumeHeaderMaxLength] = {};
  std::memcpy(bytes, &header, sizeof header);
  return CheckHeaderBytes(bytes);
}

Common::Error FromTapeBackupVolumeHeader(ri_file& file, VolumeHeader& header) {
  std::uint8_t bytes[kVolumeHeaderMaxLength] = {};
  // Only the magic is read first; its value decides how many more bytes follow.
  file.Read(bytes, 4);
  if (file.HasPendingError()) return file.TakePendingError();
  const std::uint32_t magic = LoadU32(bytes);
  Common::Error result;
  if (magic == kOldVolumeHeaderMagic1 || magic == kOldVolumeHeaderMagic2) {
    // An old header is 12 bytes: the magic, then the archive id and the volume number as u32s. It
    // is widened into the current layout with the data at offset 12.
    std::uint8_t old[8];
    file.Read(old, 8);
    if (!file.HasPendingError()) {
      VolumeHeader converted{};
      converted.magic = magic;
      converted.archiveId = LoadU32(old);
      converted.volumeNumber = LoadU32(old + 4);
      converted.dataOffset = 12;
      std::memcpy(bytes, &converted, sizeof converted);
    }
  } else if (magic == kVolumeHeaderMagic) {
    file.Read(bytes + 4, 2);
    if (!file.HasPendingError()) {
      // The length is little-endian at offset 4; the remaining length − 6 bytes follow it.
      const std::uint16_t length = static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8);
      if (length < kVolumeHeaderMinLength || length > kVolumeHeaderMaxLength) {
        result = Corrupted("FromTapeBackupVolumeHeader", 131);
      } else {
        file.Read(bytes + 6, length - 6u);
        // A stored data offset of 0 is replaced by the header length.
        if (!file.HasPendingError() && LoadU32(bytes + kDataOffsetOffset) == 0) {
          const std::uint32_t offset = length;
          std::memcpy(bytes + kDataOffsetOffset, &offset, 4);
        }
      }
    }
  }
  // A read error takes precedence over a length error. An unknown magic falls through to
  // CheckHeaderBytes, which rejects it. The header is filled even on failure.
  if (file.HasPendingError()) result = file.TakePendingError();
  else if (!result.Failed()) result = CheckHeaderBytes(bytes);
  std::memcpy(&header, bytes, sizeof header);
  return result;
}

Common::Error ReadVolumeHeader(ri_file* file, VolumeHeader& header, bool allowFlagged) {
  BRENVIK_ASSERT(file != 0, kAssertFile, 268);
  if (file == nullptr) return Corrupted("ReadVolumeHeader", 268);
  Common::Error result = FromTapeBackupVolumeHeader(*file, header);
  // On the lock error the header range is locked shared and read again from offset 0. A lock
  // failure other than not-supported is returned; the unlock's error is discarded.
  if (result.GetCode() == kErrorLockFailed) {
    file->LockShared(0, kVolumeHeaderMaxLength, true);
    Common::Error lock = file->TakePendingError();
    if (lock.Failed() && lock.GetCode() != Common::kErrorNotSupported) return lock;
    file->Seek(0);
    result = FromTapeBackupVolumeHeader(*file, header);
    file->Unlock(0, kVolumeHeaderMaxLength);
    file->TakePendingError();
  }
  if (result.Failed()) return result;
  // A header with bit 0 of flags set is refused unless allowFlagged is true.
  if (!allowFlagged && (header.flags & 1) != 0) return Corrupted("ReadVolumeHeader", 286);
  return Common::Error();
}

Common::Error CheckLastVolume(ri_file* file, const std::uint64_t& archiveId, std::uint32_t volumeId,
                              std::uint32_t volumeNumber, std::vector<VolumeRecord>& records) {
  BRENVIK_ASSERT(file != 0, kAssertFile, 293);
  BRENVIK_ASSERT(volumeNumber > 0, kAssertFile, 294);
  records.clear();
  if (file == nullptr || volumeNumber == 0) return Corrupted("CheckLastVolume", 316);
  std::uint8_t tail[4];
  // The last four bytes decide the footer form: the old footer magic as stored, or the current
  // header magic read byte-reversed. Anything else means this is not the last volume.
  file->SeekEnd(-4);
  file->Read(tail, 4);
  if (file->HasPendingError()) return file->TakePendingError();
  if (LoadU32(tail) == kOldFooterMagic) return ReadBackupVolumeFooter(*file, volumeNumber, records);
  std::reverse(tail, tail + 4);
  if (LoadU32(tail) == kVolumeHeaderMagic)
    return ReadTapeBackupVolumeFooter(*file, archiveId, volumeId, volumeNumber, records);
  return Common::Error(Common::kErrorNotLastVolume, Common::FileErrorMessage(Common::kErrorNotLastVolume),
                       kSource.At("CheckLastVolume", 316));
}

}  // namespace backupmedia
