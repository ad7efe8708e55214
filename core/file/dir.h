#pragma once
// Helpers on top of the directory interfaces: the POSIX entry identifier, creating a
// directory with its missing ancestors, and reading the file-system flags of an entry.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/common/error.h"
#include "core/include/file/dir.h"

// The identifier of a POSIX directory entry: the UTF-16 name and the native name bytes,
// in one block shared by the identifier and its clones.
class the_identifier final : public file_identifier {
 public:
  // A new identifier (a null name counts as empty), or null when out of memory. The
  // native bytes are copied as given (the iterator passes the name with its NUL).
  static the_identifier* Create(const char16_t* name, const char* native, std::size_t nativeLength) noexcept;
  ~the_identifier() override;
  file_identifier* Clone() const override;

  const char16_t* GetName() const noexcept;
  // Null when there are no native bytes.
  const char* GetNative() const noexcept;
  std::size_t GetNativeLength() const noexcept;

  struct Block;

 private:
  explicit the_identifier(Block* block) noexcept : block_(block) {}
  Block* block_;
};

// Makes sure the directory exists, creating it and its missing ancestors from the
// outermost inwards; an existing directory, or one that appears meanwhile (0x40013),
// counts as success. The caller's object is not deleted.
Common::Error CreateDirRecursive(rio_dir* dir);

// Reads the file-system flags ("GUFL") of the named entry. When the entry cannot be
// opened the result is the directory's error and the flags are left untouched.
Common::Error GetFileFlags(i_dir* dir, const char16_t* name, std::uint32_t& flags);

// Whether the error or any of its reasons has the code.
bool ErrorChainHasCode(const Common::Error& error, Common::ErrorCode code) noexcept;
