#pragma once
// The tape archive format: the volume header, the volume record, and the helpers that
// build, checksum, read and check headers and read the footer at a flush point.
//
// Every volume starts with a 32-byte little-endian header in its first block; at each
// flush point the data is closed by zero padding, the table of volume records (one per
// volume so far) and the header in reverse byte order, filling the last block exactly,
// and a filemark follows.

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/common/error.h"
#include "core/include/file/file.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the archive structures are stored as they lie in memory");

namespace backupmedia {

inline constexpr std::uint32_t kVolumeHeaderMagic = 0xA2B924CE;
// The older 12-byte headers, still read.
inline constexpr std::uint32_t kOldVolumeHeaderMagic1 = 0x44686EB4;
inline constexpr std::uint32_t kOldVolumeHeaderMagic2 = 0x8F5C36C6;
// The last four bytes of the older footer.
inline constexpr std::uint32_t kOldFooterMagic = 0x179631B4;
inline constexpr std::uint32_t kVolumeHeaderSize = 32;
// The longest header read (up to four bytes after dataOffset are checksummed, not kept).
inline constexpr std::uint32_t kVolumeHeaderMaxLength = 36;
inline constexpr std::uint32_t kVolumeHeaderMinLength = 24;

struct VolumeHeader {
  std::uint32_t magic;
  std::uint16_t length;      // header bytes stored
  std::uint16_t flags;       // bit 0: refused unless the reader allows it
  std::uint64_t archiveId;   // the same on every volume of one archive
  std::uint32_t volumeId;    // new for every volume
  std::uint32_t volumeNumber;
  std::uint32_t checksum;    // Adler-32 of the header with this field zero
  std::uint32_t dataOffset;  // where the archive bytes start in the first block
};
static_assert(sizeof(VolumeHeader) == kVolumeHeaderSize, "the header layout is fixed");

#pragma pack(push, 1)
struct VolumeRecord {
  std::uint32_t volumeId;
  std::uint64_t size;  // archive bytes stored on that volume
};
#pragma pack(pop)
static_assert(sizeof(VolumeRecord) == 12, "the record layout is fixed");

// Fills a header with a new random volume id (never 0) and dataOffset 32 + extra; the
// checksum is left 0.
void MakeVolumeHeader(VolumeHeader& header, const std::uint64_t& archiveId, std::uint32_t volumeNumber,
                      std::uint32_t extra);
// Stores the checksum (a length above 32 becomes 32 first).
void UpdateHeaderChecksum(VolumeHeader& header);
// The 32 bytes of the header as written.
inline const std::uint8_t* HeaderBytes(const VolumeHeader& header) {
  return reinterpret_cast<const std::uint8_t*>(&header);
}
Common::Error CheckVolumeHeader(const VolumeHeader& header);
// Reads a header (current or older form) at the file's position and checks it. The file
// is left without a pending error.
Common::Error FromTapeBackupVolumeHeader(ri_file& file, VolumeHeader& header);
// As FromTapeBackupVolumeHeader; refuses a header with flag bit 0 unless allowed.
Common::Error ReadVolumeHeader(ri_file* file, VolumeHeader& header, bool allowFlagged);
// Reads the footer that ends the file: the table of `volumeNumber` records of the
// expected archive and volume (or the older footer of sizes).
Common::Error CheckLastVolume(ri_file* file, const std::uint64_t& archiveId, std::uint32_t volumeId,
                              std::uint32_t volumeNumber, std::vector<VolumeRecord>& records);

// A read-only file over bytes in memory that it does not own.
template <typename T>
class buf_ifile final : public ri_file {
 public:
  buf_ifile(const T* data, std::uint64_t length) noexcept
      : data_(reinterpret_cast<const char*>(data)), length_(length * sizeof(T)) {}

  void Read(void* buffer, std::uint64_t size, std::uint64_t& done) override {
    done = 0;
    if (HasPendingError()) return;
    if (position_ < 0 || static_cast<std::uint64_t>(position_) >= length_) return;
    const std::uint64_t left = length_ - static_cast<std::uint64_t>(position_);
    done = size < left ? size : left;
    std::memcpy(buffer, data_ + position_, done);
    position_ += static_cast<std::int64_t>(done);
  }
  using ri_file::Read;
  std::uint64_t Seek(std::uint64_t position) override {
    position_ = static_cast<std::int64_t>(position);
    return position;
  }
  std::uint64_t SeekRel(std::int64_t delta) override {
    position_ += delta;
    return static_cast<std::uint64_t>(position_);
  }
  std::uint64_t SeekEnd(std::int64_t delta) override {
    position_ = static_cast<std::int64_t>(length_) + delta;
    return static_cast<std::uint64_t>(position_);
  }

 private:
  const char* data_;
  std::int64_t position_ = 0;
  std::uint64_t length_;
};

}  // namespace backupmedia
