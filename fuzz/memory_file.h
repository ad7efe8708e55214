#pragma once
// The input as a file object: the product reads documents and archives through files.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/file/memfile.h"

namespace Fuzz {

inline std::unique_ptr<Common::MemoryFile> MemoryFileOf(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<Common::MemoryFile> file(Common::MemoryFile::Create());
  if (size != 0) file->Write(data, size);
  file->Seek(0);
  return file;
}

}  // namespace Fuzz
