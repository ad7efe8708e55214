#pragma once
// A descriptor of one directory entry, opened without following a link, through which the
// entry's metadata are read and changed: the entry changed is the one opened, whatever
// stands under its name by then.
//
// A regular file or a folder is opened for reading, as extended attributes and file flags
// need a real descriptor; anything else, and an entry that may not be read, is held
// path-only (O_PATH), which never opens a device or waits on a FIFO. What a path-only
// descriptor cannot do itself goes through its /proc/self/fd name, which stands for the
// entry itself, a symbolic link included.
//
// The calls answer as the system calls they stand for: 0 (or a size), or -1 with errno.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

class EntryDescriptor {
 public:
  EntryDescriptor() noexcept = default;
  ~EntryDescriptor();
  EntryDescriptor(EntryDescriptor&& other) noexcept;
  EntryDescriptor& operator=(EntryDescriptor&& other) noexcept;
  EntryDescriptor(const EntryDescriptor&) = delete;
  EntryDescriptor& operator=(const EntryDescriptor&) = delete;

  // Opens the entry at path, which is to be of the kind of type (the S_IFMT bits of a
  // mode): a folder only as a folder (O_DIRECTORY). Invalid, with errno, on failure.
  static EntryDescriptor Open(const char* path, mode_t type);
  // Opens the entry at path path-only, whatever it is.
  static EntryDescriptor OpenPathOnly(const char* path);
  // The descriptor of a file object, used but never closed: it stays the object's.
  static EntryDescriptor Borrow(int fd) noexcept;

  bool Valid() const noexcept { return fd_ >= 0; }
  int Fd() const noexcept { return fd_; }
  bool PathOnly() const noexcept { return pathOnly_; }

  int Stat(struct stat& st) const;
  int SetOwner(uid_t user, gid_t group) const;
  // EOPNOTSUPP for a symbolic link.
  int SetMode(mode_t mode) const;
  // Access, then modification time; EOPNOTSUPP for a symbolic link.
  int SetTimes(const timespec times[2]) const;
  ssize_t ListXattrs(char* names, std::size_t size) const;
  ssize_t GetXattr(const char* name, void* value, std::size_t size) const;
  int SetXattr(const char* name, const void* value, std::size_t size, int flags) const;
  // The flags of FS_IOC_GETFLAGS and FS_IOC_SETFLAGS; EOPNOTSUPP for a path-only
  // descriptor and where the file system keeps none.
  int GetFlags(std::uint32_t& flags) const;
  int SetFlags(std::uint32_t flags) const;

 private:
  EntryDescriptor(int fd, bool pathOnly, bool owned) noexcept : fd_(fd), pathOnly_(pathOnly), owned_(owned) {}
  static EntryDescriptor OpenPathOnly(const char* path, int flags);
  // The /proc/self/fd name of a path-only descriptor; false for a symbolic link, with
  // errno EOPNOTSUPP, when link is false.
  bool ProcPath(char (&name)[32], bool link) const;
  void Close() noexcept;

  int fd_ = -1;
  bool pathOnly_ = false;
  bool owned_ = false;
};
