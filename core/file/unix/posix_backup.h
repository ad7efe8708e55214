#pragma once
// Backup and restore of one entry of a POSIX directory ("BKUP" and "RSTR"): the common
// chunks plus the extended attributes (chunk 7) and the file flags (chunk 8).
//
// A restore works below a descriptor of the entry's folder, taken once; the entry is one
// name component relative to it (without a name in the request, the directory's own path
// is split into its folder and its last component, so the target path is never followed
// either). A regular file is always a new inode (a regular file under the name is removed
// first, anything else refused), so nothing is written through a link, symbolic or hard;
// a directory takes only an existing directory in its place. Once made, the entry is held
// by a descriptor, and its owner, mode, times, extended attributes and file flags are set
// through it: never by name, never on what a link points to, never on what was put under
// the name since. Extended attributes that come before the entry exists wait for it.
//
// A backup opens an entry once, and only the object its lstat classified; contents,
// extended attributes and file flags are all read from that descriptor.
//
// The requests reach it through posix_dir::IOCTL (core/file/unix/posixsp.h); this header
// holds only the test seams.

#include <sys/types.h>

#include <cstddef>

namespace PosixBackup::Detail {
// Test seam: the call that sets one extended attribute on the restored entry's descriptor
// (fsetxattr's signature); null restores the descriptor's own call.
using SetXattrFunction = int (*)(int fd, const char* name, const void* value, std::size_t size, int flags);
void SetXattrFunctionForTest(SetXattrFunction function) noexcept;
// Test seam: called with an entry's native path at each moment where another process could
// swap the entry for something else (another file, a link); null removes it.
enum class SwapPoint {
  kBackupBeforeOpen,     // the backup classified the entry and is about to open it
  kBackupAfterContents,  // the backup read the contents, before the attributes and flags
  kRestoreAfterCreate,   // the restore created the entry, before its contents and metadata
};
using SwapHook = void (*)(const char* path, SwapPoint point);
void SetSwapHookForTest(SwapHook hook) noexcept;
}  // namespace PosixBackup::Detail
