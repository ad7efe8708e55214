#pragma once
// The byte source the XML readers pull from: a plain read with an out count and a pending
// error, as a file object offers them.

#include <cstddef>
#include <cstdint>

#include "core/common/error.h"

class xml_input {
 public:
  virtual ~xml_input() = default;
  // Reads up to size bytes; count receives how many arrived. Fewer than asked means the end
  // of the data, or a failure that is then pending.
  virtual void Read(void* buffer, std::size_t size, std::size_t& count) = 0;

  const Common::Error& GetPendingError() const { return pending_; }
  void SetPendingError(const Common::Error& error) { pending_ = error; }
  bool HasPendingFailure() const { return pending_.Failed(); }

  // Reads exactly size bytes: a short read without a pending error makes 0x40002 "The end of
  // the file has been reached." pending. Returns whether all bytes arrived.
  bool ReadExactly(void* buffer, std::size_t size);

 private:
  Common::Error pending_;
};

// Bytes held in memory (not copied: they must outlive the input).
class xml_memory_input final : public xml_input {
 public:
  xml_memory_input(const void* data, std::size_t size) : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
  void Read(void* buffer, std::size_t size, std::size_t& count) override;
  std::size_t Position() const { return position_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};
