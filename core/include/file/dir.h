#pragma once
// The directory interfaces. A directory object stands for one directory and opens the
// files and subdirectories in it by name, by the position of an iterator or by an
// identifier. Directories share file_object, and so the pending-error convention, with
// files; the failing defaults here replace an earlier pending error instead of keeping it.
//
// Names are NUL-terminated UTF-16 texts; an entry name holds no separator unless the
// operation takes a relative path.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/include/file/file.h"

// Entry kinds, as i_dir::iterator::GetType answers them.
enum : std::uint32_t {
  kFileTypeRegular = 0,
  kFileTypeCharDevice = 1,
  kFileTypeBlockDevice = 2,
  kFileTypeFifo = 3,
  kFileTypeSocket = 4,
  kFileTypeSymLink = 5,
  kFileTypeDirectory = 128,
};

// Lock modes of the opening operations.
enum : std::uint8_t {
  kFileLockWhole = 0,  // a lock on the whole file for the object's life, taken at open
  kFileLockNone = 1,
};

// Access rights given to the creating operations; null means the implementation's default.
struct file_access_rights {
  std::uint32_t reserved;
  std::uint32_t mode;  // Unix permission bits
};

// The identity of one entry, valid without an iterator; meaningful only to the directory
// kind that made it.
class file_identifier : private Common::NonCopyable {
 public:
  virtual ~file_identifier();
  // A new identifier for the same entry, owned by the caller; null when out of memory.
  virtual file_identifier* Clone() const = 0;
};

class i_dir;

// The callback of i_dir::EnableNotification, counted by references. It starts with one
// reference, its creator's; the last Release deletes it.
class notification_callback : private Common::NonCopyable {
 public:
  // Called with the changed directory, valid only during the call.
  virtual void Invoke(i_dir* changed) = 0;
  void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

 protected:
  notification_callback() noexcept = default;
  virtual ~notification_callback();

 private:
  std::atomic<std::uint64_t> refs_{1};
};

// A directory that can be read.
class i_dir : public virtual file_object {
 public:
  class iterator;

  virtual si_file* OpenI(const char16_t* name, std::uint8_t lockMode) = 0;
  virtual si_file* OpenI(iterator* position, std::uint8_t lockMode) = 0;
  virtual si_file* OpenI(const file_identifier* id, std::uint8_t lockMode) = 0;
  virtual i_dir* OpenDir(const char16_t* name) = 0;
  virtual i_dir* OpenDir(iterator* position) = 0;
  virtual i_dir* OpenDir(const file_identifier* id) = 0;
  // Opens the directory that holds the last component of the relative path and advances
  // the pointer to that component.
  virtual i_dir* OpenPathDir(const char16_t** path) = 0;
  // Default: null, no error.
  virtual i_dir* Clone();
  // Default: null with 0x4000E.
  virtual i_dir* OpenSpecialDir(std::uint32_t kind);
  virtual iterator* GetIterator() = 0;
  virtual iterator* GetIterator(const char16_t* name) = 0;
  virtual iterator* GetIterator(const file_identifier* id) = 0;
  // The directory as an entry of its parent; null when it does not exist.
  virtual iterator* GetSelfIterator() = 0;
  // Default: null.
  virtual const char16_t* GetDirPath();
  // 0: the same directory; 1: the other lies inside this one; 2: unrelated or null.
  virtual int CompareDir(i_dir* other) = 0;
  // 0 when both name the same entry.
  virtual int CompareIdentifiers(const file_identifier* a, const file_identifier* b) = 0;
  // Default: all three 0, with 0x4000E.
  virtual void GetDriveSize(std::uint64_t& total, std::uint64_t& free, std::uint64_t& available);
  // Default: the empty text (when there is room), with 0x4000E.
  virtual void GetVolumeLabel(char16_t* buffer, std::size_t capacity);
  // Default: the slash and the backslash.
  virtual bool IsSeparator(char16_t c);
  // Default: the backslash.
  virtual char16_t GetSeparator();
  // Default: 0x4000E.
  void IOCTL(file_request* request) override;
  // Default: 0x4000E.
  virtual void EnableNotification(notification_callback* callback);
  // Default: nothing.
  virtual void RearmNotification();
  // The entry after following symbolic links, as a directory and an identifier, both
  // owned by the caller. Default: OpenDir(".") and a clone of the identifier.
  virtual std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id);
  virtual ~i_dir();
};

// A position in a directory listing and the answers about the current entry.
class i_dir::iterator : public virtual file_object {
 public:
  // Past the last entry the pending error becomes 0x40002.
  virtual void Next() = 0;
  // A new identifier of the current entry, owned by the caller.
  virtual file_identifier* GetIdentifier() = 0;
  // Owned by the iterator.
  virtual const char16_t* GetName() = 0;
  virtual std::uint64_t GetSize() = 0;
  // Default: GetSize().
  virtual std::uint64_t GetAllocatedSize();
  virtual std::uint32_t GetType() = 0;
  // Milliseconds since 1970-01-01 UTC; default 0 each.
  virtual std::int64_t GetModifyTime();
  virtual std::int64_t GetChangeTime();
  virtual std::int64_t GetCreationTime();
  virtual std::int64_t GetAccessTime();
  // Default: all ones (none).
  virtual std::uint32_t GetDOSAttributes();
  // Default: all ones.
  virtual std::uint32_t GetUnixMode();
  virtual bool IsHidden();
  // Default: all ones each.
  virtual std::uint32_t GetUnixOwner();
  virtual std::uint32_t GetUnixGroup();
  // Default: 1.
  virtual std::uint32_t GetLinkCount();
  virtual std::uint32_t GetDeviceMajor();
  virtual std::uint32_t GetDeviceMinor();
  virtual std::uint64_t GetFileId();
  // The link's target, owned by the iterator. Default: null.
  virtual const char16_t* ReadSymLink();
  virtual ~iterator();
};

// An i_dir whose files are si_files.
class si_dir : public i_dir {
 public:
  i_dir* OpenSpecialDir(std::uint32_t kind) override;
};

// An si_dir whose files are ri_files.
class ri_dir : public si_dir {
 public:
  i_dir* OpenSpecialDir(std::uint32_t kind) override;
};

// A directory that can be changed. Failures go to the pending error.
class o_dir : public virtual file_object {
 public:
  // Opens an existing file for writing.
  virtual ro_file* OpenO(const char16_t* name, std::uint8_t lockMode) = 0;
  virtual void Remove(const char16_t* name) = 0;
  virtual void Rename(const char16_t* oldName, const char16_t* newName) = 0;
  // Defaults of the operations below that a directory kind may lack: 0x4000E.
  virtual void CreateHardLink(const char16_t* name, const char16_t* existing);
  virtual void CreateSymLink(const char16_t* name, const char16_t* target);
  // "." creates the directory the object stands for.
  virtual void CreateDir(const char16_t* name, const file_access_rights* rights) = 0;
  virtual void RemoveDir(const char16_t* name) = 0;
  virtual void SetAccessRights(const char16_t* name, const file_access_rights* rights);
  virtual void SetDOSAttributes(const char16_t* name, std::uint32_t attributes);
  virtual void SetUnixPermissions(const char16_t* name, std::uint32_t mode);
  virtual void SetUnixOwner(const char16_t* name, std::uint32_t user, std::uint32_t group);
  virtual void CreateDeviceNode(const char16_t* name, std::uint32_t kind, std::uint32_t mode, std::uint32_t major,
                                std::uint32_t minor);
  void IOCTL(file_request* request) override;
  // Creates a file, or truncates an existing one.
  virtual ro_file* Create(const char16_t* name, std::uint8_t lockMode, const file_access_rights* rights) = 0;
  virtual o_dir* OpenDir(const char16_t* name) = 0;
  virtual o_dir* OpenPathDir(const char16_t** path) = 0;
  virtual ~o_dir();
};

class ro_dir : public o_dir {};

// Both sides. One implementation of OpenDir, OpenPathDir and Create serves the read and
// the write side: its result is both an i_dir and an o_dir (an rio_file for Create).
class rio_dir : public ri_dir, public ro_dir {
 public:
  using i_dir::OpenDir;
  using i_dir::OpenPathDir;
  virtual ~rio_dir();
  virtual ro_file* OpenO(const char16_t* name, std::uint8_t lockMode) override = 0;
  virtual ro_file* OpenO(i_dir::iterator* position, std::uint8_t lockMode) = 0;
  virtual ro_file* OpenO(const file_identifier* id, std::uint8_t lockMode) = 0;
  virtual rio_file* OpenIO(const char16_t* name, std::uint8_t lockMode) = 0;
  virtual rio_file* OpenIO(i_dir::iterator* position, std::uint8_t lockMode) = 0;
  virtual rio_file* OpenIO(const file_identifier* id, std::uint8_t lockMode) = 0;
  rio_file* Create(const char16_t* name, std::uint8_t lockMode, const file_access_rights* rights) override = 0;
  rio_dir* OpenDir(const char16_t* name) override = 0;
  rio_dir* OpenPathDir(const char16_t** path) override = 0;
  // Default: OpenDir(".").
  i_dir* Clone() override;
  i_dir* OpenSpecialDir(std::uint32_t kind) override;
  void IOCTL(file_request* request) override;
};
