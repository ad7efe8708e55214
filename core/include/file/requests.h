#pragma once
// Control requests of files, passed to IOCTL. Each begins with its code (file_request);
// the answering class reads and writes the fields that follow.

#include <cstddef>
#include <cstdint>

#include "core/include/file/file.h"

// "GUFL" (get) and "SUFL" (set): the file-system flags of the file.
struct file_flags_request : file_request {
  std::uint32_t flags = 0;
};
inline constexpr std::uint64_t kRequestGetFlags = FileRequestCode("GUFL");
inline constexpr std::uint64_t kRequestSetFlags = FileRequestCode("SUFL");

// "GSEC": where the current position lies on the disk.
struct file_sector_request : file_request {
  std::uint64_t physicalSector = 0;  // all ones inside a hole
  std::uint64_t sectorsLeft = 0;     // sectors left in the block from the position
  std::uint8_t reserved = 0;         // set to 0
};
inline constexpr std::uint64_t kRequestGetSector = FileRequestCode("GSEC");

// "UIOC": a raw ioctl on the descriptor; the pending error is never touched.
struct file_raw_ioctl_request : file_request {
  std::int32_t request = 0;
  void* argument = nullptr;
  std::int32_t result = 0;  // the ioctl's return value
  std::int32_t error = 0;   // errno when the result is not 0
};
inline constexpr std::uint64_t kRequestRawIoctl = FileRequestCode("UIOC");

// "SAMI": append mode from now on. No fields.
inline constexpr std::uint64_t kRequestSetAppend = FileRequestCode("SAMI");

// "SFTM": the file's times, milliseconds since 1970-01-01 UTC.
struct file_times_request : file_request {
  std::int64_t modifyTime = 0;
  std::int64_t otherTime = 0;  // not used by files
  std::int64_t accessTime = 0;
};
inline constexpr std::uint64_t kRequestSetTimes = FileRequestCode("SFTM");

// "SDAT": release the storage of a range without changing the size.
struct file_release_request : file_request {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
inline constexpr std::uint64_t kRequestReleaseRange = FileRequestCode("SDAT");

// ---- control requests of POSIX directories ----------------------------------------

// "STME": the times of an entry, milliseconds since 1970-01-01 UTC. A symbolic link is
// refused.
struct dir_times_request : file_request {
  const char16_t* name = nullptr;
  std::int64_t modifyTime = 0;
  std::int64_t otherTime = 0;  // not used
  std::int64_t accessTime = 0;
};
inline constexpr std::uint64_t kRequestSetEntryTimes = FileRequestCode("STME");

// "GSYP": the device that holds the directory (or its nearest existing ancestor).
struct dir_device_request : file_request {
  std::uint64_t reserved1 = 0;
  std::uint64_t reserved2 = 0;
  const char16_t* path = nullptr;  // out: the directory's own path, owned by it
  std::uint32_t major = 0;         // out
  std::uint32_t minor = 0;         // out
};
inline constexpr std::uint64_t kRequestGetDevice = FileRequestCode("GSYP");

// "GFST": the upper-cased type name of the file system that holds the directory.
struct dir_fs_type_request : file_request {
  static constexpr std::size_t kCapacity = 32;
  char16_t name[kCapacity] = {};  // out, terminated; cut to fit
};
inline constexpr std::uint64_t kRequestGetFileSystemType = FileRequestCode("GFST");
