/*
 * Exercises the volume header and footer helpers on bytes held in memory. Headers are built with
 * MakeVolumeHeader and UpdateHeaderChecksum, altered byte by byte or field by field, and checked
 * with CheckVolumeHeader. Serialized headers and footers are wrapped in a buf_ifile and fed to
 * ReadVolumeHeader, FromTapeBackupVolumeHeader and CheckLastVolume. Footer builds the layout the
 * writer puts at a flush point, so the footer reader runs without a tape. Refusals are told apart
 * by error code and by Line, so each one is pinned to the check that made it.
 */
#include "core/backup/archive_struct_helper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace backupmedia {
namespace {

// Extra 0 gives dataOffset 32. The checksum is stored last because MakeVolumeHeader leaves it 0.
VolumeHeader MakeHeader(std::uint64_t archiveId = 0x1122334455667788ull, std::uint32_t volumeNumber = 1) {
  VolumeHeader header;
  MakeVolumeHeader(header, archiveId, volumeNumber, 0);
  UpdateHeaderChecksum(header);
  return header;
}

// Gives the source line recorded at the head of the error chain, or 0 for an error with no head.
// The expected values hold only while the refusing checks stay where they are.
std::uint32_t Line(const Common::Error& error) { return error.GetHead() ? error.GetHead()->location.line : 0; }

// Copies exactly the 32 stored bytes in memory order. The static_assert on little-endian layout
// makes that the order on tape.
std::vector<std::uint8_t> Bytes(const VolumeHeader& header) {
  return std::vector<std::uint8_t>(HeaderBytes(header), HeaderBytes(header) + sizeof header);
}

// One footer as the writer lays it out: data, padding, the table and the reversed header,
// filling whole blocks.
std::vector<std::uint8_t> Footer(const VolumeHeader& header, const std::vector<VolumeRecord>& records,
                                 std::uint32_t block) {
  // The last record's size is the data stored on this volume. The other records only add 12 bytes
  // each to the table.
  const std::uint64_t data = records.back().size;
  // 64 is the header at the start plus the reversed header at the end. Example: one record of 100
  // bytes gives 100 + 12 + 64 = 176 used bytes.
  const std::uint64_t used = data + 12 * records.size() + 64;
  // Rounds used up to whole blocks and keeps the difference. 176 bytes in a 1024-byte block leave
  // 848 bytes of padding. Three records with 70 data bytes in 512-byte blocks use 170 and leave
  // 342.
  const std::uint64_t padding = (used + block - 1) / block * block - used;
  std::vector<std::uint8_t> out = Bytes(header);
  // The data bytes are left zero along with the padding. Only their count matters to
  // CheckLastVolume, which works back from the end.
  out.resize(32 + data + padding, 0);
  // Each record goes in as its 12 packed bytes, in table order, so the table ends just before the
  // reversed header.
  for (const VolumeRecord& r : records) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&r);
    out.insert(out.end(), p, p + sizeof r);
  }
  // The footer closes with the header in reverse byte order, so the last 32 bytes of the buffer
  // are the header read from the end.
  std::vector<std::uint8_t> reversed = Bytes(header);
  std::reverse(reversed.begin(), reversed.end());
  out.insert(out.end(), reversed.begin(), reversed.end());
  return out;
}

TEST(VolumeHeaderTest, BuiltHeaderHasTheFixedFieldsAndPassesTheCheck) {
  const VolumeHeader header = MakeHeader();
  EXPECT_EQ(header.magic, kVolumeHeaderMagic);
  EXPECT_EQ(header.length, 32);
  EXPECT_EQ(header.flags, 0);
  EXPECT_EQ(header.dataOffset, 32u);
  EXPECT_NE(header.volumeId, 0u);
  EXPECT_NE(header.checksum, 0u);
  EXPECT_FALSE(CheckVolumeHeader(header).Failed());
  const std::vector<std::uint8_t> bytes = Bytes(header);
  EXPECT_EQ(bytes[0], 0xCE);  // little-endian magic
  EXPECT_EQ(bytes[3], 0xA2);
}

// The archive id and the volume number each have a single set byte, at offsets 15 and 23. One
// flipped bit there zeroes the whole field, which fails a field check rather than the checksum.
TEST(VolumeHeaderTest, EveryChangedByteIsCaught) {
  const VolumeHeader good = MakeHeader(0x0100000000000000ull, 0x01000000);
  // Offsets 6 to 31 cover the flags and every field after the length. The magic and length bytes
  // are not flipped here.
  for (std::size_t offset = 6; offset < 32; ++offset) {
    if (offset >= 24 && offset < 28) continue;  // the checksum itself
    SCOPED_TRACE(offset);
    VolumeHeader header = good;
    // Flips the lowest bit of one byte; every other byte keeps its good value.
    reinterpret_cast<std::uint8_t*>(&header)[offset] ^= 0x01;
    const Common::Error error = CheckVolumeHeader(header);
    ASSERT_TRUE(error.Failed());
    EXPECT_EQ(error.GetCode(), Common::kErrorFileCorrupted);
    // Clearing the only set byte of the volume number or the archive id makes it 0.
    std::uint32_t expected = 349;
    // Offset 23 zeroes the volume number and fails where the zero volume number of LengthRules
    // fails. Offset 15 zeroes the archive id and fails at a check of its own.
    if (offset == 23) expected = 330;
    if (offset == 15) expected = 335;
    if (offset == 4) expected = 349;
    EXPECT_EQ(Line(error), expected);
  }
}

TEST(VolumeHeaderTest, LengthRules) {
  VolumeHeader header = MakeHeader();
  // A 24-byte header stops before the checksum at offset 24, so the stored checksum is never
  // compared.
  header.length = 24;
  header.checksum = 12345;  // not looked at
  EXPECT_FALSE(CheckVolumeHeader(header).Failed());
  // 37 is one above kVolumeHeaderMaxLength and is refused at its own check.
  header.length = 37;
  EXPECT_EQ(Line(CheckVolumeHeader(header)), 341u);
  header.length = 40;
  // A length above 32 is cut to 32 before the checksum is taken, so the header passes again.
  UpdateHeaderChecksum(header);
  EXPECT_EQ(header.length, 32);
  EXPECT_FALSE(CheckVolumeHeader(header).Failed());
  // The checksum is recomputed so that only the zero volume number can fail.
  header.volumeNumber = 0;
  UpdateHeaderChecksum(header);
  EXPECT_EQ(Line(CheckVolumeHeader(header)), 330u);
  header = MakeHeader();
  // A foreign magic is refused with a location of its own.
  header.magic = 0x12345678;
  EXPECT_EQ(Line(CheckVolumeHeader(header)), 325u);
}

TEST(VolumeHeaderTest, ReadingHeaderForms) {
  {
    SCOPED_TRACE("current header whose dataOffset is 0");
    VolumeHeader written = MakeHeader();
    // The written checksum covers dataOffset 0. On reading, 32 takes its place.
    written.dataOffset = 0;
    UpdateHeaderChecksum(written);
    const std::vector<std::uint8_t> bytes = Bytes(written);
    buf_ifile<std::uint8_t> file(bytes.data(), bytes.size());
    VolumeHeader read{};
    // The header comes back with the offset made explicit (the checksum is then taken
    // over the substituted value).
    FromTapeBackupVolumeHeader(file, read);
    EXPECT_EQ(read.dataOffset, 32u);
    EXPECT_EQ(read.archiveId, written.archiveId);
    EXPECT_FALSE(file.HasPendingError());
  }
  {
    SCOPED_TRACE("24-byte header");
    VolumeHeader written = MakeHeader();
    // A 24-byte header keeps only the fields up to the volume number. The checksum and dataOffset
    // are not stored.
    written.length = 24;
    std::vector<std::uint8_t> bytes = Bytes(written);
    bytes.resize(24);
    buf_ifile<std::uint8_t> file(bytes.data(), bytes.size());
    VolumeHeader read{};
    EXPECT_FALSE(ReadVolumeHeader(&file, read, false).Failed());
    // With no stored dataOffset, the data starts right after the 24 header bytes. The missing
    // checksum reads back as 0.
    EXPECT_EQ(read.dataOffset, 24u);
    EXPECT_EQ(read.checksum, 0u);
  }
  {
    SCOPED_TRACE("length 37 on read");
    VolumeHeader written = MakeHeader();
    // The file holds 40 bytes, so the end of the file does not cut the read short; the length
    // itself is what gets refused.
    written.length = 37;
    std::vector<std::uint8_t> bytes = Bytes(written);
    bytes.resize(40, 0);
    buf_ifile<std::uint8_t> file(bytes.data(), bytes.size());
    VolumeHeader read{};
    EXPECT_EQ(Line(ReadVolumeHeader(&file, read, false)), 131u);
  }
  {
    SCOPED_TRACE("older 12-byte header");
    // The older form is three 32-bit words: magic, archive id and volume number.
    // buf_ifile<std::uint32_t> counts elements, so 3 gives 12 bytes.
    const std::uint32_t old[3] = {kOldVolumeHeaderMagic1, 7, 1};
    buf_ifile<std::uint32_t> file(old, 3);
    VolumeHeader read{};
    EXPECT_FALSE(ReadVolumeHeader(&file, read, false).Failed());
    EXPECT_EQ(read.archiveId, 7u);
    EXPECT_EQ(read.volumeNumber, 1u);
    // The older form has no volume id and no offset field. The id reads as 0 and the data starts
    // after the 12 bytes.
    EXPECT_EQ(read.volumeId, 0u);
    EXPECT_EQ(read.dataOffset, 12u);
  }
  {
    SCOPED_TRACE("flagged header");
    VolumeHeader written = MakeHeader();
    // The flag is set before the checksum, so only the flag rule can refuse the header.
    written.flags = 1;
    UpdateHeaderChecksum(written);
    const std::vector<std::uint8_t> bytes = Bytes(written);
    buf_ifile<std::uint8_t> file(bytes.data(), bytes.size());
    VolumeHeader read{};
    EXPECT_EQ(Line(ReadVolumeHeader(&file, read, false)), 286u);
    // The refused read consumed the header bytes. The position goes back so the header can be read
    // again with the flag allowed.
    file.Seek(0);
    EXPECT_FALSE(ReadVolumeHeader(&file, read, true).Failed());
  }
  {
    SCOPED_TRACE("3-byte file");
    // Three bytes of the current magic, too short for any header form.
    const std::uint8_t bytes[3] = {0xCE, 0x24, 0xB9};
    buf_ifile<std::uint8_t> file(bytes, 3);
    VolumeHeader read{};
    // Filling the header with 0x5A shows whether a failed read wrote into it.
    std::memset(&read, 0x5A, sizeof read);
    EXPECT_EQ(ReadVolumeHeader(&file, read, false).GetCode(), Common::kErrorFileEnd);
    EXPECT_EQ(read.magic, 0x5A5A5A5Au);  // untouched
    EXPECT_FALSE(file.HasPendingError());
  }
}

// One volume of 100 bytes in 1024-byte blocks: 32 + 100 + 848 + 12 + 32 fills the single block
// exactly.
TEST(VolumeFooterTest, PaddingAndTableOfOneVolume) {
  const VolumeHeader header = MakeHeader();
  const std::vector<std::uint8_t> footer = Footer(header, {{header.volumeId, 100}}, 1024);
  ASSERT_EQ(footer.size(), 1024u);
  EXPECT_EQ(footer.size() - 32 - 100 - 12 - 32, 848u);
  buf_ifile<std::uint8_t> file(footer.data(), footer.size());
  std::vector<VolumeRecord> records;
  // Volume number 1 means a table of one record, read back from the end of the file.
  ASSERT_FALSE(CheckLastVolume(&file, header.archiveId, header.volumeId, 1, records).Failed());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].volumeId, header.volumeId);
  EXPECT_EQ(std::uint64_t{records[0].size}, 100u);
  EXPECT_FALSE(file.HasPendingError());
}

TEST(VolumeFooterTest, TableOfSeveralVolumesAndMismatches) {
  const VolumeHeader header = MakeHeader(99, 3);
  // The last record belongs to this volume and must carry its volume id. Its size, 70, is the data
  // that Footer places.
  const std::vector<VolumeRecord> table = {{11, 5000}, {22, 6000}, {header.volumeId, 70}};
  const std::vector<std::uint8_t> footer = Footer(header, table, 512);
  buf_ifile<std::uint8_t> file(footer.data(), footer.size());
  std::vector<VolumeRecord> records;
  ASSERT_FALSE(CheckLastVolume(&file, header.archiveId, header.volumeId, 3, records).Failed());
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(records[i].volumeId, table[i].volumeId);
    EXPECT_EQ(std::uint64_t{records[i].size}, std::uint64_t{table[i].size});
  }
  // Each case changes one argument against the footer on file, and all three fail at the same
  // check.
  struct Case {
    const char* name;
    std::uint64_t archiveId;
    std::uint32_t volumeId, volumeNumber;
  } cases[] = {{"other volume id", header.archiveId, header.volumeId + 1, 3},
               {"other archive", header.archiveId + 1, header.volumeId, 3},
               {"other volume number", header.archiveId, header.volumeId, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Common::Error error = CheckLastVolume(&file, c.archiveId, c.volumeId, c.volumeNumber, records);
    EXPECT_EQ(error.GetCode(), Common::kErrorFileCorrupted);
    EXPECT_EQ(Line(error), 219u);
  }
}

TEST(VolumeFooterTest, OlderFooterAndForeignEnds) {
  // Two u64 sizes before the older magic, after a 12-byte older header.
  std::vector<std::uint8_t> bytes(12, 0);
  const std::uint64_t sizes[2] = {1000, 2000};
  bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(sizes), reinterpret_cast<const std::uint8_t*>(sizes) + 16);
  const std::uint32_t magic = kOldFooterMagic;
  bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(&magic), reinterpret_cast<const std::uint8_t*>(&magic) + 4);
  std::vector<VolumeRecord> records;
  {
    buf_ifile<std::uint8_t> file(bytes.data(), bytes.size());
    // Two volumes: the two sizes just before the magic become the records, in file order.
    ASSERT_FALSE(CheckLastVolume(&file, 1, 2, 2, records).Failed());
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(std::uint64_t{records[1].size}, 2000u);
    // The older footer stores no volume ids, so each record's id is 0.
    EXPECT_EQ(records[1].volumeId, 0u);
  }
  {
    // 27 bytes: the sizes would start at byte 7.
    std::vector<std::uint8_t> shortFile(bytes.end() - 27, bytes.end());
    buf_ifile<std::uint8_t> file(shortFile.data(), shortFile.size());
    EXPECT_EQ(Line(CheckLastVolume(&file, 1, 2, 2, records)), 159u);
  }
  {
    buf_ifile<std::uint8_t> file(bytes.data(), bytes.size());
    // A volume count of 1000001 is refused at a check separate from the short-file one.
    EXPECT_EQ(Line(CheckLastVolume(&file, 1, 2, 1000001, records)), 153u);
  }
  {
    // 64 bytes of 0x33 end in neither a reversed header nor the older magic. The file is therefore
    // reported as not the last volume rather than as corrupted.
    const std::vector<std::uint8_t> other(64, 0x33);
    buf_ifile<std::uint8_t> file(other.data(), other.size());
    const Common::Error error = CheckLastVolume(&file, 1, 2, 1, records);
    EXPECT_EQ(error.GetCode(), Common::kErrorNotLastVolume);
    EXPECT_EQ(Line(error), 316u);
  }
}

// 0x40000000 records would make a table of 12 GiB (0x40000000 × 12 bytes) in a 32-byte file. The
// read stops at the file's end and records stays empty.
TEST(VolumeFooterTest, TableLongerThanTheFileIsNotAllocated) {
  VolumeHeader header = MakeHeader(5, 0x40000000);
  // The file holds only the reversed header; the table and everything before it are absent.
  std::vector<std::uint8_t> reversed = Bytes(header);
  std::reverse(reversed.begin(), reversed.end());
  buf_ifile<std::uint8_t> file(reversed.data(), reversed.size());
  std::vector<VolumeRecord> records;
  EXPECT_EQ(CheckLastVolume(&file, 5, header.volumeId, 0x40000000, records).GetCode(), Common::kErrorFileEnd);
  EXPECT_TRUE(records.empty());
}

TEST(BufIfileTest, PositionsAndReadsOutsideTheBytes) {
  const std::uint8_t bytes[32] = {1, 2, 3};
  buf_ifile<std::uint8_t> file(bytes, sizeof bytes);
  // The end is at 32 bytes, so SeekEnd(-6) lands at 26.
  EXPECT_EQ(file.SeekEnd(-6), 26u);
  EXPECT_EQ(file.Size(), 32u);
  std::uint8_t out[8];
  std::uint64_t done = 99;
  // A position past the end is accepted. A read there returns 0 bytes and leaves no pending error.
  file.SeekEnd(4);
  file.Read(out, sizeof out, done);
  EXPECT_EQ(done, 0u);
  file.Seek(0);
  // 0 - 3 leaves the position negative, and the read below returns nothing.
  file.SeekRel(-3);
  file.Read(out, sizeof out, done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file.HasPendingError());
  // From byte 1, the two bytes read are 2 and 3, the second and third initializers.
  file.Seek(1);
  file.Read(out, 2, done);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(out[0], 2);
  EXPECT_EQ(out[1], 3);
  // buf_ifile does not override locking, so the call leaves kErrorNotSupported pending.
  file.LockShared(0, 1, true);
  EXPECT_EQ(file.TakePendingError().GetCode(), Common::kErrorNotSupported);
}

}  // namespace
}  // namespace backupmedia
