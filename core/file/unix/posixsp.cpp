// The POSIX file.
#include "core/file/unix/posixsp.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/common/assert.h"
#include "core/common/messages.h"
#include "core/include/file/requests.h"
#include "core/linex/lxsupp.h"

namespace {

using Common::Error;
using Common::MessageId;

// Module name and base id; each location made here with kSource.At takes its id from this base.
constexpr Common::SourceFile kSource{"core/file/unix/posixsp", 0x3d9ea26f1bfdee7eULL};

// ---- path error nodes ------------------------------------------------------------------
// Header, the path bytes with their NUL (and the second path's), then the message as
// UTF-16 unless it is a catalogue text referenced in place.

const char* NodePath(const Common::ErrorNode* node) {
  // The first path starts right after the fixed header.
  return reinterpret_cast<const char*>(node) + Common::kErrorNodeTextHeader;
}
const char* NodePath2(const Common::ErrorNode* node) {
  // The second path follows the first path's NUL, so this is only valid for nodes made with two
  // paths.
  const char* first = NodePath(node);
  return first + std::strlen(first) + 1;
}

// These nodes have no numeric or wide-string fields, so these lookups answer 0 and null.
std::uint64_t NoNumber(const Common::ErrorNode*, const char*) { return 0; }
const char16_t* NoWide(const Common::ErrorNode*, const char*) { return nullptr; }
bool Is(const char* name, const char* wanted) { return name != nullptr && std::strcmp(name, wanted) == 0; }

// 'path' gives the stored bytes and '$module' the module name; any other name gives null.
const char* OnePathAscii(const Common::ErrorNode* node, const char* name) {
  if (Is(name, "path")) return NodePath(node);
  return Is(name, "$module") ? Common::ModuleName() : nullptr;
}
const char* TwoPathAscii(const Common::ErrorNode* node, const char* name) {
  if (Is(name, "path1")) return NodePath(node);
  if (Is(name, "path2")) return NodePath2(node);
  return Is(name, "$module") ? Common::ModuleName() : nullptr;
}
// The field names, comma-separated, that the matching lookup accepts.
const char* OnePathNames(const Common::ErrorNode*) { return "path,$module"; }
const char* TwoPathNames(const Common::ErrorNode*) { return "path1,path2,$module"; }

using Common::Detail::CloneErrorNode;
using Common::Detail::DestroyErrorNode;
using Common::Detail::WideErrorNodeText;
// The two tables differ only in their field lookups; MakePathError picks one by whether a second
// path is given.
constexpr Common::ErrorNodeOps kOnePathOps{DestroyErrorNode, CloneErrorNode, WideErrorNodeText, NoNumber,
                                           OnePathAscii,     NoWide,         OnePathNames};
constexpr Common::ErrorNodeOps kTwoPathOps{DestroyErrorNode, CloneErrorNode, WideErrorNodeText, NoNumber,
                                           TwoPathAscii,     NoWide,         TwoPathNames};

// Builds one block: the header, each path with its NUL, padding to an even offset so the UTF-16
// text is aligned, and then the text unless it is a catalogue text referenced in place. For path
// 'ab' alone that is 3 path bytes rounded to 4, and a 2-character text adds (2 + 1) * 2 = 6 bytes.
Error MakePathError(Common::ErrorCode code, const char16_t* text, const char* path, const char* path2,
                    Common::ErrorLocation location) {
  std::size_t pathBytes = std::strlen(path) + 1 + (path2 ? std::strlen(path2) + 1 : 0);
  bool inCatalogue = text != nullptr && Common::IsCatalogueText(text);
  std::size_t textOffset = Common::kErrorNodeTextHeader + ((pathBytes + 1) & ~std::size_t{1});
  std::size_t textBytes = 0;
  if (text != nullptr && !inCatalogue) textBytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
  std::size_t total = textOffset + textBytes;
  // A size over 32 bits cannot go into the node's 32-bit size field, so it is handled like a
  // failed allocation.
  void* mem = total > UINT32_MAX ? nullptr : Common::Detail::AllocateErrorNode(total);
  if (mem == nullptr) return Common::Detail::OutOfMemoryError();
  // Zeroing first leaves the padding byte defined.
  std::memset(mem, 0, total);
  Common::ErrorNode* node = Common::Detail::InitErrorNode(mem, code, path2 ? &kTwoPathOps : &kOnePathOps, location,
                                                          static_cast<std::uint32_t>(total));
  char* bytes = static_cast<char*>(mem) + Common::kErrorNodeTextHeader;
  std::strcpy(bytes, path);
  if (path2) std::strcpy(bytes + std::strlen(path) + 1, path2);
  Common::Detail::SetErrorNodeText(node, text, inCatalogue, textOffset, textBytes);
  return Error::FromHead(node);
}

// ---- helpers -----------------------------------------------------------------------

std::atomic<bool> g_fileSizeSignalIgnored{false};

bool AsksWrite(int flags) { return (flags & O_ACCMODE) == O_WRONLY || (flags & O_ACCMODE) == O_RDWR; }

}  // namespace

// Milliseconds to a timeval, rounding down so that times before 1970 stay valid.
timeval ToTimeval(std::int64_t ms) {
  std::int64_t seconds = ms / 1000;
  std::int64_t rest = ms % 1000;
  // Integer division truncates toward zero, so -1500 gives -1 and -500. Moving 1000 into the
  // remainder gives -2 s and 500 ms, keeping the microseconds in 0..999999.
  if (rest < 0) {
    rest += 1000;
    --seconds;
  }
  return timeval{static_cast<time_t>(seconds), static_cast<suseconds_t>(rest * 1000)};
}

// The result is in access-then-modify order, as utimensat and futimens take it, with microseconds
// turned into nanoseconds.
std::array<timespec, 2> TimesOf(std::int64_t accessMs, std::int64_t modifyMs) {
  const timeval access = ToTimeval(accessMs);
  const timeval modify = ToTimeval(modifyMs);
  return {timespec{access.tv_sec, access.tv_usec * 1000}, timespec{modify.tv_sec, modify.tv_usec * 1000}};
}

// errno is read first, before any call can change it. Common values become specific codes and
// messages, and other values keep the caller's. A permission error keeps a lock-failed code, so
// lock callers still see the lock failure. errno is put back at the end for the caller.
void MapErrnoError(Common::Error& out, Common::ErrorCode code, Common::MessageId message, const char* path,
                   const char* path2, Common::ErrorLocation location) {
  const int err = errno;
  switch (err) {
    case EPERM:
    case EACCES:
    case ETXTBSY:
      if (code != Common::kErrorLockFailed) {
        code = Common::kErrorAccessDenied;
        message = MessageId::AccessDenied;
      }
      break;
    case ENOENT: code = Common::kErrorFileNotFound, message = MessageId::FileNotFound; break;
    case ENOMEM: code = Common::kErrorNoMemory, message = MessageId::OutOfMemory; break;
    case EBUSY:
    case ENODEV:
    case ENOMEDIUM: code = Common::kErrorDriveNotReady, message = MessageId::DriveNotReady; break;
    case EEXIST: code = Common::kErrorFileExists, message = MessageId::FileExists; break;
    case ENOSPC: code = Common::kErrorDiskFull, message = MessageId::DiskFull; break;
    case EROFS: code = Common::kErrorFileReadOnly, message = MessageId::FileReadOnly; break;
    case EOPNOTSUPP: code = Common::kErrorNotSupported, message = MessageId::NotSupported; break;
    default: break;
  }
  const char16_t* text = Common::GetMessageText(message);
  // With a path, the error carries it as a named field; without one, it is a plain error.
  if (path != nullptr)
    out = MakePathError(code, text, path, path2, location);
  else
    out = Error(code, text, location);
  out.AddPosixError(err);
  errno = err;
}

Common::Error MakePathError(Common::ErrorCode code, Common::MessageId message, const char* path, const char* path2,
                            Common::ErrorLocation location) {
  return MakePathError(code, Common::GetMessageText(message), path, path2, location);
}

// Builds an fcntl record lock from start over length bytes; a length of 0 reaches to the end of
// the file and past it. wait chooses the blocking F_SETLKW.
void DoLockFileHandle(Common::Error& out, bool lock, int fd, bool exclusive, bool wait, std::uint64_t start,
                      std::uint64_t length) {
  struct flock description {};
  description.l_type = static_cast<short>(lock ? (exclusive ? F_WRLCK : F_RDLCK) : F_UNLCK);
  description.l_whence = SEEK_SET;
  description.l_start = static_cast<off_t>(start);
  description.l_len = static_cast<off_t>(length);
  if (LinuxExRangeLock(fd, wait ? F_SETLKW : F_SETLK, &description) != 0)
    MapErrnoError(out, Common::kErrorLockFailed, MessageId::FileLockFailed, nullptr, nullptr,
                  kSource.At("DoLockFileHandle", 196));
  else
    out = Common::SuccessError();
}

// Opens path and wraps the descriptor in a posix_file. On each failure it closes what it opened,
// sets the owner's pending error and returns nullptr; on success it clears the owner's error.
posix_file* OpenPosixFile(file_object& owner, const char* path, int flags, std::uint8_t lockMode, mode_t mode) {
  Error error;
  bool truncateLater = false;
  // With lock mode 0 the file is locked before truncation, so opening never empties a file that
  // another holder has locked.
  if (lockMode == 0 && (flags & O_TRUNC) != 0) {
    flags &= ~O_TRUNC;
    truncateLater = true;
  }
  const bool writing = AsksWrite(flags);
  // SIGXFSZ would end the process when a write passes the file size limit. It is ignored once per
  // process, on the first opening for writing, so such a write fails with EFBIG instead.
  if (writing && !g_fileSizeSignalIgnored.exchange(true)) std::signal(SIGXFSZ, SIG_IGN);

  int fd = GetDescriptor(path, flags, mode);
  if (fd == -1) {
    MapErrnoError(error, Common::kErrorFileOpen, MessageId::FileOpenError, path, nullptr, kSource.At("Open", 670));
    owner.SetPendingError(error);
    return nullptr;
  }
  // Keeps the descriptor from passing into programs started by exec.
  if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
    MapErrnoError(error, Common::kErrorFileOpen, MessageId::FileOpenError, path, nullptr, kSource.At("Open", 696));
    LinuxExClose(fd);
    owner.SetPendingError(error);
    return nullptr;
  }
  if (lockMode == 0) {
    Error lockError;
    // Exclusive for writers and shared for readers, without waiting, over the whole file (start 0,
    // length 0).
    DoLockFileHandle(lockError, true, fd, writing, false, 0, 0);
    if (lockError.Failed()) {
      // The lock failure is kept as the reason under an access-denied error.
      error = Error(Common::kErrorAccessDenied, MessageId::AccessDenied, kSource.At("Open", 707));
      error.AddReason(lockError);
      LinuxExClose(fd);
      owner.SetPendingError(error);
      return nullptr;
    }
  }
  posix_file* file = new (std::nothrow) posix_file(fd, lockMode);
  if (file == nullptr) {
    LinuxExClose(fd);
    owner.SetPendingError(Common::Detail::OutOfMemoryError());
    return nullptr;
  }
  // The truncation deferred above happens only now, with the lock held.
  if (truncateLater) {
    file->Truncate(0);
    if (file->HasPendingError()) {
      MapErrnoError(error, Common::kErrorFileOpen, MessageId::FileOpenError, path, nullptr, kSource.At("Open", 721));
      error.AddReason(file->GetPendingError());
      delete file;
      owner.SetPendingError(error);
      return nullptr;
    }
  }
  owner.SetPendingError(Common::SuccessError());
  return file;
}

// Closing the descriptor also drops its fcntl locks.
posix_file::~posix_file() { LinuxExClose(fd_); }

// Reads until size bytes arrive or the file ends; each read asks for at most SSIZE_MAX, the most
// that read can report. count holds what was read, also when an error stops the loop.
void posix_file::Read(void* buffer, std::uint64_t size, std::uint64_t& count) {
  count = 0;
  if (HasPendingError()) return;
  auto* bytes = static_cast<char*>(buffer);
  while (count < size) {
    std::uint64_t want = std::min<std::uint64_t>(size - count, SSIZE_MAX);
    ssize_t rr = ::read(fd_, bytes + count, static_cast<std::size_t>(want));
    if (rr < 0) {
      Error error;
      MapErrnoError(error, Common::kErrorFileRead, MessageId::FileReadError, nullptr, nullptr,
                    kSource.At("Read", 334));
      SetPendingError(error);
      return;
    }
    // End of file returns a short count with no error.
    if (rr == 0) return;
    BRENVIK_ASSERT(static_cast<std::uint64_t>(rr) <= want, "core/file/unix/posixsp", 340);
    count += std::min<std::uint64_t>(static_cast<std::uint64_t>(rr), want);
  }
}

void posix_file::Write(const void* buffer, std::uint64_t size, std::uint64_t& count) {
  count = 0;
  if (HasPendingError()) return;
  const auto* bytes = static_cast<const char*>(buffer);
  while (count < size) {
    std::uint64_t want = std::min<std::uint64_t>(size - count, SSIZE_MAX);
    ssize_t rr = ::write(fd_, bytes + count, static_cast<std::size_t>(want));
    if (rr < 0) {
      // A size-limit or full-disk failure ends the write with a short count and no pending error.
      if (errno == EFBIG || errno == ENOSPC) return;
      Error error;
      MapErrnoError(error, Common::kErrorFileWrite, MessageId::FileWriteError, nullptr, nullptr,
                    kSource.At("Write", 365));
      SetPendingError(error);
      return;
    }
    if (rr == 0) return;
    BRENVIK_ASSERT(static_cast<std::uint64_t>(rr) <= want, "core/file/unix/posixsp", 372);
    count += std::min<std::uint64_t>(static_cast<std::uint64_t>(rr), want);
  }
}

void posix_file::Flush() {
  if (HasPendingError()) return;
  if (::fsync(fd_) != 0) {
    Error error;
    MapErrnoError(error, Common::kErrorFileWrite, MessageId::FileWriteError, nullptr, nullptr,
                  kSource.At("Flush", 384));
    SetPendingError(error);
  }
}

namespace {

// One lseek; a failure becomes the pending error and the result 0.
std::uint64_t SeekTo(posix_file& file, off_t offset, int whence) {
  off_t result = ::lseek(file.Descriptor(), offset, whence);
  if (result == -1) {
    Error error;
    MapErrnoError(error, Common::kErrorFileSeek, MessageId::FileSeekError, nullptr, nullptr,
                  kSource.At("Seek", 392));
    file.SetPendingError(error);
    return 0;
  }
  return static_cast<std::uint64_t>(result);
}

}  // namespace

std::uint64_t posix_file::Seek(std::uint64_t position) { return SeekTo(*this, static_cast<off_t>(position), SEEK_SET); }

std::uint64_t posix_file::SeekRel(std::int64_t delta) { return SeekTo(*this, static_cast<off_t>(delta), SEEK_CUR); }

// Seeks relative to the end; only an EBADF failure goes on to fstat below.
std::uint64_t posix_file::SeekEnd(std::int64_t delta) {
  off_t result = ::lseek(fd_, static_cast<off_t>(delta), SEEK_END);
  if (result != -1) return static_cast<std::uint64_t>(result);
  if (errno != EBADF) {
    Error error;
    MapErrnoError(error, Common::kErrorFileSeek, MessageId::FileSeekError, nullptr, nullptr,
                  kSource.At("Seek", 392));
    SetPendingError(error);
    return 0;
  }
  // The descriptor cannot seek: take the size from fstat. Only this call's own failure
  // leads here, so an earlier pending error is left as it was.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    Error error;
    MapErrnoError(error, Common::kErrorFileSeek, MessageId::FileSeekError, nullptr, nullptr,
                  kSource.At("SeekEnd", 424));
    SetPendingError(error);
    return 0;
  }
  // For example, delta -10 on a 100-byte file seeks to 90.
  return Seek(static_cast<std::uint64_t>(delta + st.st_size));
}

void posix_file::Truncate(std::uint64_t length) {
  if (HasPendingError()) return;
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    Error error;
    MapErrnoError(error, Common::kErrorFileWrite, MessageId::FileWriteError, nullptr, nullptr,
                  kSource.At("Truncate", 433));
    SetPendingError(error);
  }
}

void posix_file::LockShared(std::uint64_t start, std::uint64_t length, bool wait) {
  // A file opened with lock mode 0 holds a whole-file lock from opening, so range locks are
  // skipped.
  if (HasPendingError() || lockMode_ == 0) return;
  Error error;
  DoLockFileHandle(error, true, fd_, false, wait, start, length);
  SetPendingError(error);
}

void posix_file::LockExclusive(std::uint64_t start, std::uint64_t length, bool wait) {
  if (HasPendingError() || lockMode_ == 0) return;
  Error error;
  DoLockFileHandle(error, true, fd_, true, wait, start, length);
  SetPendingError(error);
}

void posix_file::Unlock(std::uint64_t start, std::uint64_t length) {
  if (HasPendingError() || lockMode_ == 0) return;
  Error error;
  DoLockFileHandle(error, false, fd_, false, false, start, length);
  SetPendingError(error);
}

void posix_file::IOCTL(file_request* request) {
  if (HasPendingError()) return;
  Error error;
  // Maps errno into error, sets it pending, and tags it with the given location.
  auto fail = [&](Common::ErrorCode code, MessageId message, std::uint32_t line) {
    MapErrnoError(error, code, message, nullptr, nullptr, kSource.At("IOCTL", line));
    SetPendingError(error);
  };
  const std::uint64_t code = request->code;
  // Finds the physical sector under the current position: FIGETBSZ gives the block size and FIBMAP
  // maps the logical block. With 4096-byte blocks perBlock is 8, so position 10000 is sector 19,
  // block 2, offset 3, and sectorsLeft is 5.
  if (code == kRequestGetSector) {
    auto* r = static_cast<file_sector_request*>(request);
    int blockSize = 0;
    if (::ioctl(fd_, FIGETBSZ, &blockSize) != 0) return fail(Common::kErrorNotSupported, MessageId::NotSupported, 551);
    std::uint64_t perBlock = std::max(1, blockSize / 512);
    off_t position = ::lseek(fd_, 0, SEEK_CUR);
    std::uint64_t sector = position > 0 ? static_cast<std::uint64_t>(position) / 512 : 0;
    int block = static_cast<int>(sector / perBlock);
    if (::ioctl(fd_, FIBMAP, &block) != 0) return fail(Common::kErrorNotSupported, MessageId::NotSupported, 571);
    // Kept in 64 bits: sectors past 2 TiB do not fit 32.
    r->physicalSector = block == 0 ? ~std::uint64_t{0}
                                   : static_cast<std::uint64_t>(static_cast<unsigned>(block)) * perBlock +
                                         sector % perBlock;
    r->sectorsLeft = perBlock - sector % perBlock;
    r->reserved = 0;
  } else if (code == kRequestRawIoctl) {
    auto* r = static_cast<file_raw_ioctl_request*>(request);
    // The request number is cut to 32 bits before widening to unsigned long.
    r->result = ::ioctl(fd_, static_cast<unsigned long>(static_cast<std::uint32_t>(r->request)), r->argument);
    if (r->result != 0) r->error = errno;
  } else if (code == kRequestSetAppend) {
    // Adds O_APPEND while keeping the other status flags.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags == -1 || ::fcntl(fd_, F_SETFL, flags | O_APPEND) == -1) {
      int err = errno;
      error = Error(Common::kErrorFileWrite, kSource.At("IOCTL", 479));
      error.AddPosixError(err);
      SetPendingError(error);
    }
  } else if (code == kRequestGetFlags) {
    auto* r = static_cast<file_flags_request*>(request);
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0)
      return fail(Common::kErrorFileWrite, MessageId::FileWriteError, 497);
    r->flags = static_cast<std::uint32_t>(flags);
  } else if (code == kRequestSetFlags) {
    auto* r = static_cast<file_flags_request*>(request);
    int flags = static_cast<int>(r->flags);
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0)
      return fail(Common::kErrorFileWrite, MessageId::FileWriteError, 507);
  } else if (code == kRequestSetTimes) {
    auto* r = static_cast<file_times_request*>(request);
    // futimes takes the access time first, then the modify time.
    timeval times[2] = {ToTimeval(r->accessTime), ToTimeval(r->modifyTime)};
    if (::futimes(fd_, times) != 0) return fail(Common::kErrorFileWrite, MessageId::FileWriteError, 472);
  } else if (code == kRequestReleaseRange) {
    auto* r = static_cast<file_release_request*>(request);
    int result;
    // Retried while a signal interrupts it.
    do {
      // Punching a hole frees the range's blocks, and KEEP_SIZE leaves the file length unchanged.
      result = ::fallocate(fd_, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, static_cast<off_t>(r->offset),
                           static_cast<off_t>(r->length));
    } while (result != 0 && errno == EINTR);
    if (result != 0) return fail(Common::kErrorFileWrite, MessageId::FileWriteError, 516);
  } else {
    // Requests not handled here go to the base handler.
    file_object::IOCTL(request);
  }
}
