// The in-memory file. Positioning ignores the pending error; reading, writing and
// truncating do nothing while one is pending.
#include "core/file/memfile.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace Common {

namespace {

constexpr SourceFile kSource{"core/file/memfile", 0xf331c08828fec920ULL};

class MemoryFileImpl final : public MemoryFile {
 public:
  using rio_file::Read;
  using rio_file::Write;

  void Read(void* buffer, std::uint64_t size, std::uint64_t& count) override {
    count = 0;
    if (HasPendingError()) return;
    if (size == 0 || static_cast<std::int64_t>(position_) < 0 || position_ >= data_.size()) return;
    std::uint64_t n = std::min<std::uint64_t>(size, data_.size() - position_);
    std::memcpy(buffer, data_.data() + position_, n);
    position_ += n;
    count = n;
  }

  void Write(const void* buffer, std::uint64_t size, std::uint64_t& count) override {
    count = 0;
    if (HasPendingError() || size == 0) return;
    if (position_ >= kMaxSize) return;
    std::uint64_t n = std::min<std::uint64_t>(size, kMaxSize - position_);
    try {
      if (data_.size() < position_) data_.resize(position_ + n);
      std::uint64_t overlap = std::min<std::uint64_t>(n, data_.size() - position_);
      data_.replace(position_, overlap, static_cast<const char*>(buffer), n);
    } catch (const std::bad_alloc&) {
      SetPendingError(Error(kErrorNoMemory, MessageId::OutOfMemory, kSource.At("Write", 99)));
      return;
    }
    position_ += n;
    count = n;
  }

  std::uint64_t Seek(std::uint64_t position) override { return position_ = position; }
  std::uint64_t SeekRel(std::int64_t delta) override { return position_ += static_cast<std::uint64_t>(delta); }
  std::uint64_t SeekEnd(std::int64_t delta) override {
    return position_ = data_.size() + static_cast<std::uint64_t>(delta);
  }
  std::uint64_t Size() override { return data_.size(); }

  void Truncate(std::uint64_t length) override {
    if (HasPendingError() || length == data_.size()) return;
    if (length > kMaxSize) {
      SetPendingError(Error(kErrorFileWrite, MessageId::FileWriteError, kSource.At("Truncate", 110)));
      return;
    }
    try {
      data_.resize(length);
    } catch (const std::bad_alloc&) {
      SetPendingError(Error(kErrorNoMemory, MessageId::OutOfMemory, kSource.At("Truncate", 122)));
    }
  }

  const std::uint8_t* GetBuffer() override {
    return data_.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(data_.data());
  }

 private:
  std::string data_;
  std::uint64_t position_ = 0;
};

}  // namespace

MemoryFile* MemoryFile::Create() { return new (std::nothrow) MemoryFileImpl; }

}  // namespace Common
