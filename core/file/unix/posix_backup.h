#pragma once
// Backup and restore of one entry of a POSIX directory ("BKUP" and "RSTR"): the common
// chunks plus the extended attributes (chunk 7) and the file flags (chunk 8).
//
// A restore works below a descriptor of the target directory, taken once: entries are
// reached by one name component relative to it; a regular file is always a new inode (a
// regular file under the name is removed first, anything else refused), so nothing is
// written through a link, symbolic or hard; a directory takes only an existing directory
// in its place; modes, times and extended attributes are set on the entry itself, never
// on what a link points to.
//
// A backup reads an entry's contents only from the object its lstat classified.
//
// The requests reach it through posix_dir::IOCTL (core/file/unix/posixsp.h); this header
// holds only the test seams.

#include <sys/types.h>

#include <cstddef>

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
