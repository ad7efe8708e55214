#pragma once
// The file object interfaces. Capabilities (reading, writing, a size, random access,
// byte-range locks) are small interfaces joined by virtual inheritance; all share one
// virtual base, file_object, so an object has exactly one pending error.
//
// File objects never throw. An operation does nothing while an error is pending and
// makes its own failure the new pending error; the caller checks after one call or
// after a sequence of calls.

#include <cstdint>

#include "core/common/error.h"
#include "core/common/noncopyable.h"

// Builds a control-request code: the four characters in memory order in the low four
// bytes, zero in the high four bytes ("GUFL" is 0x4C465547).
constexpr std::uint64_t FileRequestCode(const char (&code)[5]) {
  return static_cast<std::uint64_t>(static_cast<unsigned char>(code[0])) |
         static_cast<std::uint64_t>(static_cast<unsigned char>(code[1])) << 8 |
         static_cast<std::uint64_t>(static_cast<unsigned char>(code[2])) << 16 |
         static_cast<std::uint64_t>(static_cast<unsigned char>(code[3])) << 24;
}

// The head of every control request passed to IOCTL; the fields of a request follow it
// and are defined by the class that answers the code.
struct file_request {
  std::uint64_t code;
};

class file_object : private Common::NonCopyable {
 public:
  virtual ~file_object();
  // Answers a control request. Default: fails with 0x4000E unless an error is pending.
  virtual void IOCTL(file_request* request);

  // Returns the pending error and leaves success pending.
  Common::Error TakePendingError() noexcept;
  const Common::Error& GetPendingError() const noexcept { return pending_; }
  bool HasPendingError() const noexcept { return pending_.Failed(); }
  // Replaces the pending error (safe when given the pending error itself).
  void SetPendingError(const Common::Error& error) noexcept { pending_.Assign(error); }

 protected:
  file_object() noexcept = default;

 private:
  Common::Error pending_;
};

class i_file : public virtual file_object {
 public:
  // Reads up to size bytes at the position; fewer (0 at the end) is no failure by itself.
  virtual void Read(void* buffer, std::uint64_t size, std::uint64_t& count) = 0;
  virtual ~i_file();
  // Reads exactly size bytes; a short read sets 0x40002.
  void Read(void* buffer, std::uint64_t size);
};

class o_file : public virtual file_object {
 public:
  virtual void Write(const void* buffer, std::uint64_t size, std::uint64_t& count) = 0;
  virtual void Flush();
  virtual ~o_file();
  // Writes all size bytes; a short write without an error of its own sets 0x40004.
  void Write(const void* buffer, std::uint64_t size);
};

class sized_file : public virtual file_object {
 public:
  virtual std::uint64_t Rewind() = 0;
  virtual std::uint64_t Size() = 0;
  virtual ~sized_file();
};

class raccess_file : public virtual sized_file {
 public:
  // Seek(0).
  std::uint64_t Rewind() override;
  // The end, found by seeking there; the position is restored, also past the end.
  std::uint64_t Size() override;
  virtual ~raccess_file();
  virtual std::uint64_t Seek(std::uint64_t position) = 0;
  virtual std::uint64_t SeekRel(std::int64_t delta) = 0;
  virtual std::uint64_t SeekEnd(std::int64_t delta) = 0;
  // Default: fails with 0x4000E unless an error is pending.
  virtual void Unlock(std::uint64_t start, std::uint64_t length);
};

// A sequential input file that knows its size.
class si_file : public i_file, public virtual sized_file {};

class ri_file : public si_file, public virtual raccess_file {
 public:
  using i_file::Read;
  virtual ~ri_file();
  // Default: fails with 0x4000E unless an error is pending.
  virtual void LockShared(std::uint64_t start, std::uint64_t length, bool wait);
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  using o_file::Write;
  virtual ~ro_file();
  virtual void Truncate(std::uint64_t length) = 0;
  // Default: fails with 0x4000E unless an error is pending.
  virtual void LockExclusive(std::uint64_t start, std::uint64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {
 public:
  using ri_file::Read;
  using ro_file::Write;
};
