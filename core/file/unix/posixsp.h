#pragma once
// The file object over a POSIX descriptor, its opening, and the mapping of a failed system
// call to a file error that names the path.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "core/common/error.h"
#include "core/include/file/dir.h"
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
// An error that names the path(s) as properties, without an errno reason.
Common::Error MakePathError(Common::ErrorCode code, Common::MessageId message, const char* path, const char* path2,
                            Common::ErrorLocation location);

// Milliseconds to a timeval, rounding down so that times before 1970 stay valid.
timeval ToTimeval(std::int64_t ms);
// Access and modification times in milliseconds, as futimens and utimensat take them.
std::array<timespec, 2> TimesOf(std::int64_t accessMs, std::int64_t modifyMs);

// Takes (lock set: shared or exclusive) or releases a byte-range lock through the lock
// emulation; length 0 reaches to the end of the file.
void DoLockFileHandle(Common::Error& out, bool lock, int fd, bool exclusive, bool wait, std::uint64_t start,
                      std::uint64_t length);

struct watch_entry;
struct dir_backup_request;
struct dir_restore_request;

// The directory object over a directory of the file system. It keeps only the native
// path: it does not hold the directory open, and making one never checks that it exists.
// Every operation builds the full native path of its entry and calls the system with it.
class posix_dir : public rio_dir {
 public:
  class stat_iterator;
  class iterator;
  class self_iterator;

  using rio_dir::OpenDir;
  using rio_dir::OpenPathDir;

  explicit posix_dir(std::string path) noexcept : path_(std::move(path)) {}
  ~posix_dir() override;

  // A new directory over the process's current directory, owned by the caller (null when
  // out of memory). The current directory is read once per process.
  static void OpenCurrentDir(posix_dir** out);

  const std::string& NativePath() const noexcept { return path_; }

  // i_dir
  si_file* OpenI(const char16_t* name, std::uint8_t lockMode) override;
  si_file* OpenI(i_dir::iterator* position, std::uint8_t lockMode) override;
  si_file* OpenI(const file_identifier* id, std::uint8_t lockMode) override;
  rio_dir* OpenDir(const char16_t* name) override;
  i_dir* OpenDir(i_dir::iterator* position) override;
  i_dir* OpenDir(const file_identifier* id) override;
  rio_dir* OpenPathDir(const char16_t** path) override;
  i_dir* Clone() override;
  // 143 "/var/lib", 144 and 145 $HOME (absolute only), 149 "/tmp", 156 "/var/log".
  i_dir* OpenSpecialDir(std::uint32_t kind) override;
  i_dir::iterator* GetIterator() override;
  i_dir::iterator* GetIterator(const char16_t* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  // The path with a trailing '/', owned by the directory.
  const char16_t* GetDirPath() override;
  int CompareDir(i_dir* other) override;
  int CompareIdentifiers(const file_identifier* a, const file_identifier* b) override;
  void GetDriveSize(std::uint64_t& total, std::uint64_t& free, std::uint64_t& available) override;
  bool IsSeparator(char16_t c) override;
  char16_t GetSeparator() override;
  // "STME", "GSYP", "GFST" (core/include/file/requests.h), "BKUP" and "RSTR"
  // (core/file/backup_requests.h); acts also while an error is pending.
  void IOCTL(file_request* request) override;

  // Calls the callback from the watcher thread when the directory changes (its
  // modification time differs from the one seen before); null cancels. After a call the
  // directory is not watched until RearmNotification.
  void EnableNotification(notification_callback* callback) override;
  void RearmNotification() override;

  // o_dir and rio_dir
  ro_file* OpenO(const char16_t* name, std::uint8_t lockMode) override;
  ro_file* OpenO(i_dir::iterator* position, std::uint8_t lockMode) override;
  ro_file* OpenO(const file_identifier* id, std::uint8_t lockMode) override;
  rio_file* OpenIO(const char16_t* name, std::uint8_t lockMode) override;
  rio_file* OpenIO(i_dir::iterator* position, std::uint8_t lockMode) override;
  rio_file* OpenIO(const file_identifier* id, std::uint8_t lockMode) override;
  rio_file* Create(const char16_t* name, std::uint8_t lockMode, const file_access_rights* rights) override;
  // The mutating operations below always act, reset the pending error on success and
  // replace it on failure.
  void Remove(const char16_t* name) override;
  void Rename(const char16_t* oldName, const char16_t* newName) override;
  void CreateHardLink(const char16_t* name, const char16_t* existing) override;
  // The target is stored as given, not joined with the directory's path.
  void CreateSymLink(const char16_t* name, const char16_t* target) override;
  void CreateDir(const char16_t* name, const file_access_rights* rights) override;
  void RemoveDir(const char16_t* name) override;
  void SetAccessRights(const char16_t* name, const file_access_rights* rights) override;
  // Refuses a symbolic link; the mode is set through the handle that was checked.
  void SetUnixPermissions(const char16_t* name, std::uint32_t mode) override;
  void SetUnixOwner(const char16_t* name, std::uint32_t user, std::uint32_t group) override;
  // kind: the entry kinds 0-4 (regular, character device, block device, FIFO, socket).
  void CreateDeviceNode(const char16_t* name, std::uint32_t kind, std::uint32_t mode, std::uint32_t major,
                        std::uint32_t minor) override;

  // Opens a file at a native path (see OpenPosixFile).
  posix_file* Open(const char* path, int flags, std::uint8_t lockMode, mode_t mode);
  // A listing iterator over an open stream of the directory at the native path (null when
  // out of memory; the stream is then closed).
  static iterator* MakeIterator(const std::string& path, DIR* stream) noexcept;
  // An iterator on one item at a native path, with its lstat done.
  static self_iterator* MakeSelfIterator(const std::string& path) noexcept;

  // The native path of an entry given by name: "" when the name cannot be encoded.
  std::string EntryPath(const char16_t* name) const;

 private:
  // The native path of an entry given by iterator or identifier; "" with the pending
  // error set when there is none.
  std::string EntryPath(i_dir::iterator* position);
  std::string EntryPath(const file_identifier* id);
  posix_file* OpenAt(const std::string& path, int flags, std::uint8_t lockMode);
  void Control(file_request* request);
  // "BKUP" and "RSTR", with the backup code (core/file/unix/posix_backup.cpp); the result
  // becomes the pending error.
  void Backup(const dir_backup_request& request);
  void Restore(const dir_restore_request& request);
  i_dir::iterator* AdoptSelfIterator(self_iterator* it, Common::ErrorLocation noMemory);

  friend struct NotificationAccess;

  std::string path_;
  String displayPath_;
  watch_entry* notification_ = nullptr;
};

// The answers about the current item of a POSIX listing, from its lstat data.
class posix_dir::stat_iterator : public i_dir::iterator {
 public:
  file_identifier* GetIdentifier() override;
  const char16_t* GetName() override;
  std::uint64_t GetSize() override;
  std::uint64_t GetAllocatedSize() override;
  std::uint32_t GetType() override;
  std::int64_t GetModifyTime() override;
  std::int64_t GetChangeTime() override;
  std::int64_t GetAccessTime() override;
  std::uint32_t GetUnixMode() override;
  bool IsHidden() override;
  std::uint32_t GetUnixOwner() override;
  std::uint32_t GetUnixGroup() override;
  std::uint32_t GetLinkCount() override;
  std::uint32_t GetDeviceMajor() override;
  std::uint32_t GetDeviceMinor() override;
  std::uint64_t GetFileId() override;
  const char16_t* ReadSymLink() override;
  // The current item's native name, owned by the iterator; null when there is none.
  virtual const char* GetNativeName() = 0;
  // Makes the stat data current; a failure becomes the pending error.
  virtual void StatFile() = 0;
  // The lstat data of the current item; null with an error pending.
  const struct stat* LstatData();

 protected:
  // lstat of the full path; the outcome becomes the pending error.
  void DoStat(const std::string& fullPath);
  // Drops the answers kept for the current item.
  void Forget();
  // The entry kind from the stat data, 0 with an error pending.
  std::uint32_t TypeFromStat();

  String name_;
  String linkTarget_;
  bool statValid_ = false;
  struct stat stat_ {};
  std::string linkPath_;
  int linkState_ = 0;  // 0 not read, 1 read, -1 reading failed
};

// A listing of a directory with opendir/readdir; "." and ".." are left out. Past the
// last entry the pending error becomes 0x40002.
class posix_dir::iterator final : public posix_dir::stat_iterator {
 public:
  // Takes ownership of the stream; dirPath ends with '/' unless it is one character.
  iterator(std::string dirPath, DIR* stream) noexcept : dirPath_(std::move(dirPath)), stream_(stream) {}
  ~iterator() override;
  void Next() override;
  std::uint32_t GetType() override;
  const char* GetNativeName() override;
  void StatFile() override;

  // Test seam: the d_type the next answers see for the current entry.
  void OverrideEntryTypeForTest(unsigned char type) noexcept { typeOverride_ = type, hasTypeOverride_ = true; }

 private:
  std::string dirPath_;
  DIR* stream_;
  dirent* entry_ = nullptr;
  unsigned char typeOverride_ = 0;
  bool hasTypeOverride_ = false;
};

// One named item (the directory itself, or one entry); it has no successor.
class posix_dir::self_iterator final : public posix_dir::stat_iterator {
 public:
  // Does the lstat of the full path; its outcome is the pending error.
  explicit self_iterator(const std::string& fullPath);
  void Next() override;
  const char* GetNativeName() override;
  void StatFile() override;

 private:
  std::string itemName_;
};
