#pragma once
// The file object over a POSIX descriptor, its opening, and the mapping of a failed system
// call to a file error that names the path.

#include <sys/types.h>

#include <cstdint>

#include "core/common/error.h"
#include "core/include/file/file.h"

namespace Common {
enum : ErrorCode { kErrorLockFailed = 0x40017 };
}

class posix_file final : public rio_file {
 public:
  using rio_file::Read;
  using rio_file::Write;

  // Takes ownership of the descriptor. Lock mode 0: the object holds a lock on the whole
  // file, taken at open, and the byte-range lock operations do nothing.
  posix_file(int fd, std::uint8_t lockMode) noexcept : fd_(fd), lockMode_(lockMode) {}

  void Read(void* buffer, std::uint64_t size, std::uint64_t& count) override;
  // Gives the descriptor back to the lock emulation.
  ~posix_file() override;
  void LockShared(std::uint64_t start, std::uint64_t length, bool wait) override;
  // Stops without an error at ENOSPC and EFBIG; the short count is the sign.
  void Write(const void* buffer, std::uint64_t size, std::uint64_t& count) override;
  void Flush() override;
  // Seek and SeekRel move the position even while an error is pending.
  std::uint64_t Seek(std::uint64_t position) override;
  std::uint64_t SeekRel(std::int64_t delta) override;
  std::uint64_t SeekEnd(std::int64_t delta) override;
  void Truncate(std::uint64_t length) override;
  void LockExclusive(std::uint64_t start, std::uint64_t length, bool wait) override;
  void Unlock(std::uint64_t start, std::uint64_t length) override;
  // "GSEC", "UIOC", "SAMI", "GUFL", "SUFL", "SFTM", "SDAT" (core/include/file/requests.h).
  void IOCTL(file_request* request) override;

  int Descriptor() const noexcept { return fd_; }

 private:
  int fd_;
  std::uint8_t lockMode_;
};

// Opens a file for a POSIX directory: path is the native path, flags those of open(2),
// lock mode as in the directory interfaces, mode the creation mode. With lock mode 0 the
// whole file is locked without waiting (exclusively when writing), and O_TRUNC is applied
// only once the lock is held. The outcome is also left in the owner's pending error:
// success resets it, a failure replaces it.
posix_file* OpenPosixFile(file_object& owner, const char* path, int flags, std::uint8_t lockMode, mode_t mode);

// The error of a failed system call, from the current errno: the errno may replace the
// code and message, the path(s) become properties, and the errno is attached as reason.
void MapErrnoError(Common::Error& out, Common::ErrorCode code, Common::MessageId message, const char* path,
                   const char* path2, Common::ErrorLocation location);

// Takes (lock set: shared or exclusive) or releases a byte-range lock through the lock
// emulation; length 0 reaches to the end of the file.
void DoLockFileHandle(Common::Error& out, bool lock, int fd, bool exclusive, bool wait, std::uint64_t start,
                      std::uint64_t length);
