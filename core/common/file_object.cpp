// The defaults of the file object interfaces.
#include "core/include/file/file.h"

namespace {

constexpr Common::SourceFile kObjectSource{"core/common/file_object", 0xa9be4c92b08c8399ULL};
// The interface defaults report the header that declares them.
constexpr Common::SourceFile kHeaderSource{"../../core/include/file/file", 0xd18a9c757ef132d5ULL};

// Sets 0x4000E unless an error is already pending.
void FailUnsupported(file_object& object, Common::ErrorLocation location) {
  // The first error recorded wins, so later unsupported calls leave it in place.
  if (object.HasPendingError()) return;
  object.SetPendingError(Common::Error(Common::kErrorNotSupported, Common::MessageId::NotSupported, location));
}

}  // namespace

file_object::~file_object() = default;

void file_object::IOCTL(file_request*) { FailUnsupported(*this, kObjectSource.At("IOCTL", 28)); }

// Hands back the pending error and stores success in its place, so the object reads as error-free
// afterwards.
Common::Error file_object::TakePendingError() noexcept {
  Common::Error taken(pending_);
  pending_.Assign(Common::SuccessError());
  return taken;
}

i_file::~i_file() = default;

// Calls the three-argument Read once; a short count with no error of its own becomes end-of-file.
void i_file::Read(void* buffer, std::uint64_t size) {
  std::uint64_t count = 0;
  Read(buffer, size, count);
  // An error set by the implementation takes precedence over end-of-file.
  if (HasPendingError()) return;
  if (count != size)
    SetPendingError(Common::Error(Common::kErrorFileEnd, Common::MessageId::FileEndReached,
                                  kHeaderSource.At("Read", 27)));
}

o_file::~o_file() = default;

void o_file::Flush() {}

// Calls the three-argument Write once; a short count becomes disk full unless the implementation
// already set an error.
void o_file::Write(const void* buffer, std::uint64_t size) {
  std::uint64_t count = 0;
  Write(buffer, size, count);
  if (HasPendingError()) return;
  if (count != size)
    SetPendingError(Common::Error(Common::kErrorDiskFull, Common::MessageId::DiskFull, kHeaderSource.At("Write", 41)));
}

sized_file::~sized_file() = default;

raccess_file::~raccess_file() = default;

// Returns whatever Seek(0) returns.
std::uint64_t raccess_file::Rewind() { return Seek(0); }

// Saves the position with SeekRel(0), reads the size as the end position, and restores the
// position with Seek, which also works when the position lay past the end.
std::uint64_t raccess_file::Size() {
  std::uint64_t position = SeekRel(0);
  std::uint64_t size = SeekEnd(0);
  Seek(position);
  return size;
}

void raccess_file::Unlock(std::uint64_t, std::uint64_t) { FailUnsupported(*this, kHeaderSource.At("Unlock", 79)); }

ri_file::~ri_file() = default;

void ri_file::LockShared(std::uint64_t, std::uint64_t, bool) {
  FailUnsupported(*this, kHeaderSource.At("LockShared", 94));
}

ro_file::~ro_file() = default;

void ro_file::LockExclusive(std::uint64_t, std::uint64_t, bool) {
  FailUnsupported(*this, kHeaderSource.At("LockExclusive", 105));
}
