// A descriptor of one directory entry and the metadata calls made through it.
#include "core/file/unix/entry_descriptor.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

// Closes the descriptor only when owned, so a borrowed one stays open for its owner.
EntryDescriptor::~EntryDescriptor() { Close(); }

EntryDescriptor::EntryDescriptor(EntryDescriptor&& other) noexcept
    : fd_(other.fd_), pathOnly_(other.pathOnly_), owned_(other.owned_) {
  // The source is left invalid and unowned, so its destructor closes nothing.
  other.fd_ = -1;
  other.owned_ = false;
}

EntryDescriptor& EntryDescriptor::operator=(EntryDescriptor&& other) noexcept {
  // The self check keeps Close from shutting the very descriptor about to be copied; closing first
  // releases an owned one being replaced.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    pathOnly_ = other.pathOnly_;
    owned_ = other.owned_;
    other.fd_ = -1;
    other.owned_ = false;
  }
  return *this;
}

void EntryDescriptor::Close() noexcept {
  if (fd_ >= 0 && owned_) {
    // Close keeps errno, so a caller reading errno after a failed call still sees that call's
    // error once descriptors are destroyed or replaced.
    const int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = -1;
  owned_ = false;
}

EntryDescriptor EntryDescriptor::Open(const char* path, mode_t type) {
  // O_DIRECTORY is also passed to the path-only open, so a folder asked for at a non-folder fails
  // with ENOTDIR either way.
  const int folder = S_ISDIR(type) ? O_DIRECTORY : 0;
  if (S_ISREG(type) || S_ISDIR(type)) {
    const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | folder);
    // With O_NOFOLLOW a symbolic link fails with an error other than EACCES, so it yields an
    // invalid descriptor rather than a path-only one.
    if (fd >= 0) return EntryDescriptor(fd, false, true);
    // An entry its reader may not read still has metadata to reach.
    if (errno != EACCES) return EntryDescriptor();
  }
  return OpenPathOnly(path, folder);
}

EntryDescriptor EntryDescriptor::OpenPathOnly(const char* path) { return OpenPathOnly(path, 0); }

EntryDescriptor EntryDescriptor::OpenPathOnly(const char* path, int flags) {
  const int fd = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags);
  return fd >= 0 ? EntryDescriptor(fd, true, true) : EntryDescriptor();
}

EntryDescriptor EntryDescriptor::Borrow(int fd) noexcept { return EntryDescriptor(fd, false, false); }

bool EntryDescriptor::ProcPath(char (&name)[32], bool link) const {
  if (!link) {
    struct stat st {};
    // fstat works on a path-only descriptor and tells a symbolic link, which the mode and time
    // calls refuse.
    if (::fstat(fd_, &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      errno = EOPNOTSUPP;
      return false;
    }
  }
  // Thirty-two bytes hold the 14-character prefix, the digits of any int and the terminator.
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd_);
  return true;
}

int EntryDescriptor::Stat(struct stat& st) const { return ::fstat(fd_, &st); }

int EntryDescriptor::SetOwner(uid_t user, gid_t group) const {
  if (!pathOnly_) return ::fchown(fd_, user, group);
  // With an empty path and AT_EMPTY_PATH, fchownat acts on the descriptor's own entry, a link
  // included, without a /proc name.
  return ::fchownat(fd_, "", user, group, AT_EMPTY_PATH);
}

int EntryDescriptor::SetMode(mode_t mode) const {
  if (!pathOnly_) return ::fchmod(fd_, mode);
  char name[32];
  return ProcPath(name, false) ? ::chmod(name, mode) : -1;
}

int EntryDescriptor::SetTimes(const timespec times[2]) const {
  if (!pathOnly_) return ::futimens(fd_, times);
  char name[32];
  return ProcPath(name, false) ? ::utimensat(AT_FDCWD, name, times, 0) : -1;
}

ssize_t EntryDescriptor::ListXattrs(char* names, std::size_t size) const {
  if (!pathOnly_) return ::flistxattr(fd_, names, size);
  char name[32];
  // The extended attribute calls pass link as true, so they go through the /proc name for a
  // symbolic link too.
  return ProcPath(name, true) ? ::listxattr(name, names, size) : -1;
}

ssize_t EntryDescriptor::GetXattr(const char* attribute, void* value, std::size_t size) const {
  if (!pathOnly_) return ::fgetxattr(fd_, attribute, value, size);
  char name[32];
  return ProcPath(name, true) ? ::getxattr(name, attribute, value, size) : -1;
}

int EntryDescriptor::SetXattr(const char* attribute, const void* value, std::size_t size, int flags) const {
  if (!pathOnly_) return ::fsetxattr(fd_, attribute, value, size, flags);
  char name[32];
  return ProcPath(name, true) ? ::setxattr(name, attribute, value, size, flags) : -1;
}

namespace {

int FlagsCall(int fd, bool pathOnly, unsigned long request, int* flags) {
  // A path-only descriptor cannot take the flags ioctl, so it is refused before the call.
  if (pathOnly) {
    errno = EOPNOTSUPP;
    return -1;
  }
  const int result = ::ioctl(fd, request, flags);
  // A file system without flags does not know the request.
  if (result != 0 && errno == ENOTTY) errno = EOPNOTSUPP;
  return result;
}

}  // namespace

int EntryDescriptor::GetFlags(std::uint32_t& flags) const {
  int value = 0;
  if (FlagsCall(fd_, pathOnly_, FS_IOC_GETFLAGS, &value) != 0) return -1;
  // flags is written only on success; on failure it keeps the caller's value.
  flags = static_cast<std::uint32_t>(value);
  return 0;
}

int EntryDescriptor::SetFlags(std::uint32_t flags) const {
  int value = static_cast<int>(flags);
  return FlagsCall(fd_, pathOnly_, FS_IOC_SETFLAGS, &value);
}
