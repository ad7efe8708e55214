#pragma once
// The way file objects reach descriptors and byte-range locks: a registry that opens a
// file (or hands back a descriptor kept open for it), gives descriptors back, and a
// byte-range lock call with the interface of fcntl(F_SETLK/F_SETLKW).
//
// The present implementation (lxsupp_basic.cpp) is the plain system: open(2), close(2)
// and fcntl(2) record locks. Record locks belong to the process, so two descriptors of one
// process never conflict and closing any descriptor of a file drops the process's locks
// on it; locks are seen only by other processes.

#include <fcntl.h>
#include <sys/types.h>

// Opens the file like open(2); -1 with errno on failure.
int GetDescriptor(const char* path, int flags, mode_t mode);
// Gives a descriptor from GetDescriptor back; 0, or -1 with errno.
int LinuxExClose(int fd);
// Takes, changes or releases a byte-range lock like fcntl(fd, command, lock), command
// F_SETLK or F_SETLKW, whence SEEK_SET, length 0 meaning to the end. 0, or -1 with errno.
int LinuxExRangeLock(int fd, int command, struct flock* lock);
