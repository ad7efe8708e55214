#pragma once
// Backup and restore of one entry of a POSIX directory ("BKUP" and "RSTR"): the common
// chunks plus the extended attributes (chunk 7) and the file flags (chunk 8).
//
// A restore works below a descriptor of the target directory, taken once: entries are
// reached by one name component relative to it, a regular file is never opened through
// a symbolic link or onto something that is not a regular file, and modes, times and
// extended attributes are set on the entry itself, never on what a link points to.

#include <sys/types.h>

#include <cstddef>

#include "core/common/error.h"
#include "core/file/backup.h"

class posix_dir;

// Backs up the entry (null: the directory itself).
Common::Error PosixBackupEntry(posix_dir& dir, const file_identifier* entry, const backup_stream& stream);
// Restores the entry under the name, which must be a single component (null: the
// directory itself).
Common::Error PosixRestoreEntry(posix_dir& dir, const char16_t* name, const restore_stream& stream);

namespace PosixBackup::Detail {
// Test seam: the call that sets one extended attribute (lsetxattr's signature); null
// restores lsetxattr.
using SetXattrFunction = int (*)(const char* path, const char* name, const void* value, std::size_t size, int flags);
void SetXattrFunctionForTest(SetXattrFunction function) noexcept;
// Test seam: called with the entry's native path after the backup classified the entry and
// before it opens it to read the contents; null removes it.
using BeforeOpenHook = void (*)(const char* path);
void SetBeforeOpenHookForTest(BeforeOpenHook hook) noexcept;
}  // namespace PosixBackup::Detail
