// Descriptors and byte-range locks straight from the system.
#include "core/linex/lxsupp.h"

#include <cerrno>
#include <unistd.h>

// Plain open(2) with nothing registered or parked, so every descriptor of a file shares the
// process's record locks.
int GetDescriptor(const char* path, int flags, mode_t mode) { return open(path, flags, mode); }

int LinuxExClose(int fd) { return close(fd); }

int LinuxExRangeLock(int fd, int command, struct flock* lock) {
  if (lock == nullptr) {
    errno = EFAULT;
    return -1;
  }
  // Only absolute starts with the two setting commands pass, so F_GETLK is refused as well.
  if (lock->l_whence != SEEK_SET || (command != F_SETLK && command != F_SETLKW)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  // A zero length passes and reaches to the end of the file.
  if (lock->l_start < 0 || lock->l_len < 0) {
    errno = EINVAL;
    return -1;
  }
  return fcntl(fd, command, lock);
}
