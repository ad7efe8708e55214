#pragma once
// The way file objects reach descriptors and byte-range locks.
//
// POSIX record locks belong to the process: two descriptors of one process never
// conflict, and closing any descriptor of a file drops all of the process's locks on it.
// File objects need locks that belong to one descriptor instead. So every descriptor a
// file object uses comes from GetDescriptor, which records the file it belongs to, and
// goes back through LinuxExClose; LinuxExRangeLock keeps the locked regions of each file
// with their owning descriptor, decides conflicts itself (also within the process), makes
// waiting requests wait in order, and takes a system record lock only for the first
// holder of a region. A descriptor whose file still has locks held through other
// descriptors is not closed but parked, and handed out again by a later GetDescriptor of
// the same file with the same access mode.
//
// Setting LX_SUPP_LOG traces failures to standard error, "F..." every call.

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>

// Opens the file like open(2), or reuses a parked descriptor of it (positioned at 0) when
// the flags hold none of O_CREAT, O_EXCL and O_TRUNC; -1 with errno on failure.
int GetDescriptor(const char* path, int flags, mode_t mode);
// Gives a descriptor from GetDescriptor back: releases all of its locks and closes it, or
// parks it while other descriptors of the file hold locks. 0, or -1 with errno (EBADF for
// a descriptor that is not registered; nothing is closed then).
int LinuxExClose(int fd);
// Takes or releases a byte-range lock of one descriptor like fcntl(fd, command, lock),
// command F_SETLK or F_SETLKW, whence SEEK_SET, length 0 meaning to the end of the file.
// Shared locks go with shared locks; anything else conflicts, also with the descriptor's
// own locks (no upgrade). An unlock must name exactly a locked range. 0, or -1 with errno.
int LinuxExRangeLock(int fd, int command, struct flock* lock);

namespace LinuxEx::Detail {

// Test seam: picks the file-system type by which a newly seen file's lock handling is
// chosen (CIFS, 0xFF534D42, gets the per-descriptor kinds); null restores statfs's answer.
using FileSystemTypeHook = std::int64_t (*)(const char* path, std::int64_t reported);
void SetFileSystemTypeHook(FileSystemTypeHook hook) noexcept;

// The lock handling of a registered descriptor's file: "posix", "windows",
// "windows-noranges"; null for a descriptor that is not registered.
const char* LockKindOf(int fd) noexcept;
// The number of parked descriptors of a registered descriptor's file, -1 if not registered.
int ParkedCount(int fd) noexcept;

// The number of lock requests of a registered descriptor's file that wait, -1 if not
// registered.
int WaiterCount(int fd) noexcept;

// The trace level an LX_SUPP_LOG value selects: 0 none, 1 errors, 2 everything.
int ParseTraceLevel(const char* value) noexcept;

}  // namespace LinuxEx::Detail
