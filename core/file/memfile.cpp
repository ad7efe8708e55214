// The in-memory file. Positioning ignores the pending error; reading, writing and
// truncating do nothing while one is pending.
#include "core/file/memfile.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Common {

namespace {

constexpr SourceFile kSource{"core/file/memfile", 0xf331c08828fec920ULL};

// The contents live in one block whose bytes past the size are always zero. A block that
// must grow is replaced by a calloc'ed one: the system hands out zeroed pages on first
// touch, so a file that jumps to 1 GiB costs only the pages it really writes.
class MemoryFileImpl final : public MemoryFile {
 public:
  using rio_file::Read;
  using rio_file::Write;

  ~MemoryFileImpl() override { std::free(data_); }

  void Read(void* buffer, std::uint64_t size, std::uint64_t& count) override {
    count = 0;
    if (HasPendingError()) return;
    if (size == 0 || static_cast<std::int64_t>(position_) < 0 || position_ >= size_) return;
    std::uint64_t n = std::min<std::uint64_t>(size, size_ - position_);
    std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    count = n;
  }

  void Write(const void* buffer, std::uint64_t size, std::uint64_t& count) override {
    count = 0;
    if (HasPendingError() || size == 0) return;
    if (position_ >= kMaxSize) return;
    std::uint64_t n = std::min<std::uint64_t>(size, kMaxSize - position_);
    if (!Reserve(position_ + n)) {
      SetPendingError(Error(kErrorNoMemory, MessageId::OutOfMemory, kSource.At("Write", 99)));
      return;
    }
    std::memcpy(data_ + position_, buffer, n);
    position_ += n;
    size_ = std::max(size_, position_);
    count = n;
  }

  std::uint64_t Seek(std::uint64_t position) override { return position_ = position; }
  std::uint64_t SeekRel(std::int64_t delta) override { return position_ += static_cast<std::uint64_t>(delta); }
  std::uint64_t SeekEnd(std::int64_t delta) override { return position_ = size_ + static_cast<std::uint64_t>(delta); }
  std::uint64_t Size() override { return size_; }

  void Truncate(std::uint64_t length) override {
    if (HasPendingError() || length == size_) return;
    if (length > kMaxSize) {
      SetPendingError(Error(kErrorFileWrite, MessageId::FileWriteError, kSource.At("Truncate", 110)));
      return;
    }
    if (length < size_) {
      std::memset(data_ + length, 0, size_ - length);  // keeps the bytes past the size zero
    } else if (!Reserve(length)) {
      SetPendingError(Error(kErrorNoMemory, MessageId::OutOfMemory, kSource.At("Truncate", 122)));
      return;
    }
    size_ = length;
  }

  const std::uint8_t* GetBuffer() override { return size_ == 0 ? nullptr : reinterpret_cast<const std::uint8_t*>(data_); }

 private:
  // Room for `length` bytes, the new ones zero; false when out of memory.
  bool Reserve(std::uint64_t length) {
    if (length <= capacity_) return true;
    std::uint64_t capacity = std::max<std::uint64_t>(length, std::min<std::uint64_t>(2 * capacity_, kMaxSize));
    auto* grown = static_cast<char*>(std::calloc(capacity, 1));
    if (grown == nullptr) {
      capacity = length;
      grown = static_cast<char*>(std::calloc(capacity, 1));
      if (grown == nullptr) return false;
    }
    if (size_ != 0) std::memcpy(grown, data_, size_);
    std::free(data_);
    data_ = grown;
    capacity_ = capacity;
    return true;
  }

  char* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace

MemoryFile* MemoryFile::Create() { return new (std::nothrow) MemoryFileImpl; }

}  // namespace Common
