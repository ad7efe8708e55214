#pragma once
// Builds zip archives and ELF files that carry one, in memory, for the reader's tests.

#include <cstdint>
#include <string>
#include <vector>

#include "core/include/file/file.h"

namespace Common::Testing {

struct ZipMember {
  std::string name;
  std::string data;
  std::uint16_t method = 8;  // 0 stored, 8 raw deflate; any other value is written as is
  bool descriptor = false;   // flag bit 3, a data descriptor after the data
};

// Raw deflate (no zlib header) of the data.
std::string RawDeflate(const std::string& data);

// A whole archive: local headers with data, central directory, end record with comment.
std::string BuildZip(const std::vector<ZipMember>& members, const std::string& comment = std::string());

// A little-endian ELF file (64-bit or 32-bit) with the archive as its section ".zip",
// followed by `tail` bytes of padding and the section headers.
std::string BuildElf(const std::string& zip, bool is64, std::size_t tail);

// A new memory file holding the bytes, owned by the caller.
ri_file* MemoryFileFrom(const std::string& bytes);

// Little-endian field access for patching.
void Put16(std::string& s, std::size_t at, std::uint16_t v);
void Put32(std::string& s, std::size_t at, std::uint32_t v);
std::uint32_t Get32(const std::string& s, std::size_t at);

}  // namespace Common::Testing
