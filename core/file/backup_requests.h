#pragma once
// The directory control requests "BKUP" and "RSTR" and their chunk-stream records: what a
// directory that answers them and the backup code that serves them both need. The sink,
// source and progress interfaces are in core/file/backup.h.

#include <cstdint>

#include "core/include/file/dir.h"
#include "core/include/file/file.h"

class BackupChunkSink;
class BackupProgress;
class RestoreChunkSource;

struct backup_stream {
  BackupChunkSink* sink = nullptr;
  BackupProgress* progress = nullptr;  // may be null
  std::uint32_t flags = 0;
};

struct restore_stream {
  RestoreChunkSource* source = nullptr;
  BackupProgress* progress = nullptr;  // may be null
  std::uint32_t flags = 0;
};

// "BKUP" of a directory: backs up the entry (null: the directory itself).
struct dir_backup_request : file_request {
  backup_stream stream;
  const file_identifier* entry = nullptr;
};
inline constexpr std::uint64_t kRequestBackup = FileRequestCode("BKUP");

// "RSTR" of a directory: restores an entry under the name, a single component (null:
// the directory itself).
struct dir_restore_request : file_request {
  restore_stream stream;
  const char16_t* name = nullptr;
};
inline constexpr std::uint64_t kRequestRestore = FileRequestCode("RSTR");
