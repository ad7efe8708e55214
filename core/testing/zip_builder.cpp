/*
 * Builds zip archives and ELF wrappers byte by byte for reader tests. BuildZip writes each
 * member's local header and data to the output while collecting its central directory entry in a
 * second string, then appends that directory and the end record. BuildElf puts a finished archive
 * after a zeroed header, adds a section-name table and section headers, and fills in the header
 * last, once the table offset is known. All fields are little-endian.
 */
#include "core/testing/zip_builder.h"

#include <zlib.h>

#include <stdexcept>

#include "core/file/memfile.h"

namespace Common::Testing {

// Writes over existing bytes: at and at+1 must already lie inside s.
void Put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint32_t Get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // Walks from the highest byte down so the byte at `at` ends up lowest; bytes 50 4B 03 04 give
  // 0x04034B50.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
  return v;
}

namespace {
void Add16(std::string& s, std::uint16_t v) {
  s.append(2, '\0');
  Put16(s, s.size() - 2, v);
}
void Add32(std::string& s, std::uint32_t v) {
  s.append(4, '\0');
  Put32(s, s.size() - 4, v);
}
void Add64(std::string& s, std::uint64_t v) {
  Add32(s, static_cast<std::uint32_t>(v));
  Add32(s, static_cast<std::uint32_t>(v >> 32));
}
}  // namespace

std::string RawDeflate(const std::string& data) {
  z_stream z{};
  // Window bits -15 give raw deflate with no zlib header or trailer; level 9 is the strongest
  // compression.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  // deflateBound makes the output large enough for one Z_FINISH call to finish; any other result
  // than Z_STREAM_END throws.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  return out;
}

std::string BuildZip(const std::vector<ZipMember>& members, const std::string& comment) {
  std::string out, central;
  for (const ZipMember& m : members) {
    // Only method 8 deflates; the CRC and uncompressed size are always taken from the original
    // data.
    std::string packed = m.method == 8 ? RawDeflate(m.data) : m.data;
    auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size())));
    // With flag bit 3 the local header holds zero CRC and sizes and the real values follow the
    // data in a descriptor, while the central entry always holds them.
    std::uint16_t flags = m.descriptor ? 8 : 0;
    // Offsets and sizes are 32-bit; no zip64 records are written.
    auto offset = static_cast<std::uint32_t>(out.size());
    Add32(out, 0x04034B50);
    Add16(out, 20);
    Add16(out, flags);
    Add16(out, m.method);
    Add32(out, 0);  // time and date
    Add32(out, m.descriptor ? 0 : crc);
    Add32(out, m.descriptor ? 0 : static_cast<std::uint32_t>(packed.size()));
    Add32(out, m.descriptor ? 0 : static_cast<std::uint32_t>(m.data.size()));
    Add16(out, static_cast<std::uint16_t>(m.name.size()));
    Add16(out, 0);
    out += m.name;
    out += packed;
    if (m.descriptor) {
      Add32(out, 0x08074B50);
      Add32(out, crc);
      Add32(out, static_cast<std::uint32_t>(packed.size()));
      Add32(out, static_cast<std::uint32_t>(m.data.size()));
    }
    Add32(central, 0x02014B50);
    Add16(central, 20);
    Add16(central, 20);
    Add16(central, flags);
    Add16(central, m.method);
    Add32(central, 0);
    Add32(central, crc);
    Add32(central, static_cast<std::uint32_t>(packed.size()));
    Add32(central, static_cast<std::uint32_t>(m.data.size()));
    Add16(central, static_cast<std::uint16_t>(m.name.size()));
    Add16(central, 0);  // extra
    Add16(central, 0);  // comment
    Add16(central, 0);  // disk
    Add16(central, 0);  // internal attributes
    Add32(central, 0);  // external attributes
    Add32(central, offset);
    central += m.name;
  }
  auto centralOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  Add32(out, 0x06054B50);
  Add16(out, 0);
  Add16(out, 0);
  // Entries on this disk and in total: the member count cut to 16 bits.
  Add16(out, static_cast<std::uint16_t>(members.size()));
  Add16(out, static_cast<std::uint16_t>(members.size()));
  Add32(out, static_cast<std::uint32_t>(central.size()));
  Add32(out, centralOffset);
  Add16(out, static_cast<std::uint16_t>(comment.size()));
  out += comment;
  return out;
}

std::string BuildElf(const std::string& zip, bool is64, std::size_t tail) {
  const std::size_t headerSize = is64 ? 64 : 52;
  // Name offsets: ".shstrtab" at 1 and ".zip" at 11, the values passed to addSection; the explicit
  // length 17 keeps the embedded nulls and the final one.
  const std::string names = std::string("\0.shstrtab\0.zip\0", 17);
  std::string out;
  out.append(headerSize, '\0');
  std::size_t zipOffset = out.size();
  out += zip;
  std::size_t namesOffset = out.size();
  out += names;
  out.append(tail, '\x5A');
  while (out.size() % 8 != 0) out.push_back('\0');
  std::size_t tableOffset = out.size();
  // Sections: 0 null, 1 .shstrtab, 2 .zip
  auto addSection = [&](std::uint32_t name, std::uint32_t type, std::uint64_t offset, std::uint64_t size) {
    Add32(out, name);
    Add32(out, type);
    if (is64) {
      Add64(out, 0);  // flags
      Add64(out, 0);  // address
      Add64(out, offset);
      Add64(out, size);
      Add32(out, 0);
      Add32(out, 0);
      Add64(out, 1);
      Add64(out, 0);
    } else {
      Add32(out, 0);
      Add32(out, 0);
      Add32(out, static_cast<std::uint32_t>(offset));
      Add32(out, static_cast<std::uint32_t>(size));
      Add32(out, 0);
      Add32(out, 0);
      Add32(out, 1);
      Add32(out, 0);
    }
  };
  addSection(0, 0, 0, 0);
  // Type 3 is a string table and type 1 program data; section 1 is named as the names section in
  // the header.
  addSection(1, 3, namesOffset, names.size());
  addSection(11, 1, zipOffset, zip.size());
  // The header.
  out[0] = 0x7F;
  out[1] = 'E';
  out[2] = 'L';
  out[3] = 'F';
  // Class 2 means 64-bit and 1 means 32-bit; data 1 means little-endian; version 1.
  out[4] = is64 ? 2 : 1;
  out[5] = 1;
  out[6] = 1;
  Put16(out, 16, 2);                  // type: executable
  Put16(out, 18, is64 ? 62 : 3);      // machine
  Put32(out, 20, 1);                  // version
  if (is64) {
    // The table offset is a 64-bit field here; its high half is written as zero, so the table must
    // start below 4 GiB.
    Put32(out, 40, static_cast<std::uint32_t>(tableOffset));
    Put32(out, 44, 0);
    // Header size 64, section entry size 64, three sections, names in section 1; the 32-bit branch
    // uses 52 and 40.
    Put16(out, 52, 64);
    Put16(out, 58, 64);
    Put16(out, 60, 3);
    Put16(out, 62, 1);
  } else {
    Put32(out, 32, static_cast<std::uint32_t>(tableOffset));
    Put16(out, 40, 52);
    Put16(out, 46, 40);
    Put16(out, 48, 3);
    Put16(out, 50, 1);
  }
  return out;
}

ri_file* MemoryFileFrom(const std::string& bytes) {
  MemoryFile* f = MemoryFile::Create();
  f->Write(bytes.data(), bytes.size());
  // Rewinds so the caller reads from the first byte.
  f->Seek(0);
  return f;
}

}  // namespace Common::Testing
