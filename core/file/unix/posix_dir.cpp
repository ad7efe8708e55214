// The POSIX directory and its iterators.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/common/assert.h"
#include "core/common/messages.h"
#include "core/file/backup_requests.h"
#include "core/file/dir.h"
#include "core/file/unix/entry_descriptor.h"
#include "core/file/unix/native_path.h"
#include "core/file/unix/posixsp.h"
#include "core/include/file/requests.h"
#include "core/linex/filelock.h"

namespace {

using Common::Error;
using Common::MessageId;

// Each error raised in this file is tagged through kSource.At with a function name and a number,
// and kAssertFile names the same source for assertion reports.
constexpr Common::SourceFile kSource{"core/file/unix/posixsp", 0x3d9ea26f1bfdee7eULL};
constexpr const char* kAssertFile = "core/file/unix/posixsp";

// Replaces whatever error is pending on the object. The pending error is the result channel here:
// most methods return nothing useful and callers read the outcome from it.
void SetError(file_object& object, Common::ErrorCode code, MessageId message, Common::ErrorLocation location) {
  object.SetPendingError(Error(code, message, location));
}

// MapErrnoError reads the current errno, so this must run straight after the failing system call,
// before anything else can change errno. path2 carries a second path, such as a rename or link
// target, and may be null.
void SetMapped(file_object& object, Common::ErrorCode code, MessageId message, const std::string& path,
               const char* path2, Common::ErrorLocation location) {
  Error error;
  MapErrnoError(error, code, message, path.c_str(), path2, location);
  object.SetPendingError(error);
}

void SetOutOfMemory(file_object& object, Common::ErrorLocation location) {
  SetError(object, Common::kErrorNoMemory, MessageId::OutOfMemory, location);
}

// Appends an encoded relative or absolute name to a native path: a leading '/' starts
// from the root, empty components and "." are skipped, ".." drops the last component
// but never climbs above the first character.
void AppendNative(std::string& path, const std::string& name) {
  // Worked example: path "/home/a" with name "../b/./c" gives "/home" for "..", then "/home/b",
  // skips ".", and ends as "/home/b/c". A name such as "/x" first resets path to "/".
  if (!name.empty() && name[0] == '/') path = "/";
  std::size_t pos = 0;
  // The loop runs while pos is at most the size, so the component after the last '/' is still
  // handled. An empty name yields one empty component, which is skipped and leaves path unchanged.
  while (pos <= name.size()) {
    std::size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    std::string_view component(name.data() + pos, end - pos);
    pos = end + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      std::size_t slash = path.rfind('/');
      // A path with no slash past the first character shrinks to one character, so "/home" plus
      // ".." gives "/" and "/" stays "/".
      if (slash == std::string::npos || slash == 0) {
        if (path.size() > 1) path.resize(1);
      } else {
        path.resize(slash);
      }
      continue;
    }
    // The separator is added only past the root, so "/" plus "x" gives "/x" rather than "//x".
    if (path.size() > 1) path += '/';
    path.append(component);
  }
}

// The path with a trailing '/' unless it is one character long.
std::string WithSlash(const std::string& path) { return path.size() > 1 ? path + '/' : path; }

// Nanoseconds are truncated to whole milliseconds: 2 s and 999,999,999 ns give 2999.
std::int64_t Milliseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Anything not matched, including S_IFREG itself, is reported as a regular file.
std::uint32_t KindOfMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO: return kFileTypeFifo;
    case S_IFCHR: return kFileTypeCharDevice;
    case S_IFDIR: return kFileTypeDirectory;
    case S_IFBLK: return kFileTypeBlockDevice;
    case S_IFLNK: return kFileTypeSymLink;
    case S_IFSOCK: return kFileTypeSocket;
    default: return kFileTypeRegular;
  }
}

}  // namespace

// ---- posix_dir: paths ----------------------------------------------------------------

posix_dir::~posix_dir() {
  // Notification is switched off before the object goes away, by passing a null target.
  if (notification_ != nullptr) EnableNotification(nullptr);
}

// On return *out holds a new posix_dir for the working directory, or null if allocation failed. No
// pending error is set, because there is no object to hold it.
void posix_dir::OpenCurrentDir(posix_dir** out) {
  try {
    // Read once per process; later changes of the working directory are not seen.
    static const std::string current = [] {
      // If getcwd fails, for example on a path longer than the buffer, the root "/" is used
      // instead.
      char buffer[4096] = {};
      if (::getcwd(buffer, sizeof buffer) == nullptr) return std::string("/");
      return std::string(buffer);
    }();
    *out = new posix_dir(current);
  } catch (const std::bad_alloc&) {
    *out = nullptr;
  }
}

// A null name counts as empty, which yields this directory's own path. This overload sets no
// pending error: an empty result is its only failure signal, and callers test for it.
std::string posix_dir::EntryPath(const char16_t* name) const {
  try {
    std::string encoded = EncodeNativePath(name != nullptr ? name : u"");
    // An empty encoding of a non-empty name means the name could not be encoded. It is reported as
    // an empty path rather than being joined as if it named this directory.
    if (encoded.empty() && name != nullptr && name[0] != 0) return std::string();
    std::string path = path_;
    AppendNative(path, encoded);
    return path;
  } catch (const std::bad_alloc&) {
    return std::string();
  }
}

// Only a stat_iterator that is not in error has a usable name, so any other iterator sets a
// pending open error here. The name overload, by contrast, sets none.
std::string posix_dir::EntryPath(i_dir::iterator* position) {
  auto* it = dynamic_cast<stat_iterator*>(position);
  const char* native = (it != nullptr && !it->HasPendingError()) ? it->GetNativeName() : nullptr;
  if (native == nullptr) {
    SetError(*this, Common::kErrorFileOpen, MessageId::FileOpenError, kSource.At("GetPath", 1075));
    return std::string();
  }
  try {
    std::string path = path_;
    AppendNative(path, native);
    return path;
  } catch (const std::bad_alloc&) {
    SetOutOfMemory(*this, kSource.At("GetPath", 1075));
    return std::string();
  }
}

// Unlike the iterator overload, an empty native name is also rejected, since it would resolve to
// this directory itself.
std::string posix_dir::EntryPath(const file_identifier* id) {
  auto* ident = dynamic_cast<const the_identifier*>(id);
  const char* native = ident != nullptr ? ident->GetNative() : nullptr;
  if (native == nullptr || native[0] == 0) {
    SetError(*this, Common::kErrorFileOpen, MessageId::FileOpenError, kSource.At("GetPath", 1089));
    return std::string();
  }
  try {
    std::string path = path_;
    AppendNative(path, native);
    return path;
  } catch (const std::bad_alloc&) {
    SetOutOfMemory(*this, kSource.At("GetPath", 1089));
    return std::string();
  }
}

// ---- posix_dir: opening ----------------------------------------------------------------

posix_file* posix_dir::Open(const char* path, int flags, std::uint8_t lockMode, mode_t mode) {
  // All opens go through OpenPosixFile, which reports its outcome through this directory's pending
  // error.
  return OpenPosixFile(*this, path, flags, lockMode, mode);
}

// Any error already pending on this directory, such as one left by EntryPath, stops the open
// before any system call. Mode 0 is passed because no O_CREAT flag is used.
posix_file* posix_dir::OpenAt(const std::string& path, int flags, std::uint8_t lockMode) {
  if (HasPendingError()) return nullptr;
  return Open(path.c_str(), flags, lockMode, 0);
}

// The I, O and IO families differ only in access mode: read-only, write-only and read-write. Each
// accepts a name, an iterator position or an identifier.
si_file* posix_dir::OpenI(const char16_t* name, std::uint8_t lockMode) {
  return OpenAt(EntryPath(name), O_RDONLY, lockMode);
}
si_file* posix_dir::OpenI(i_dir::iterator* position, std::uint8_t lockMode) {
  return OpenAt(EntryPath(position), O_RDONLY, lockMode);
}
si_file* posix_dir::OpenI(const file_identifier* id, std::uint8_t lockMode) {
  return OpenAt(EntryPath(id), O_RDONLY, lockMode);
}
ro_file* posix_dir::OpenO(const char16_t* name, std::uint8_t lockMode) {
  return OpenAt(EntryPath(name), O_WRONLY, lockMode);
}
ro_file* posix_dir::OpenO(i_dir::iterator* position, std::uint8_t lockMode) {
  return OpenAt(EntryPath(position), O_WRONLY, lockMode);
}
ro_file* posix_dir::OpenO(const file_identifier* id, std::uint8_t lockMode) {
  return OpenAt(EntryPath(id), O_WRONLY, lockMode);
}
rio_file* posix_dir::OpenIO(const char16_t* name, std::uint8_t lockMode) {
  return OpenAt(EntryPath(name), O_RDWR, lockMode);
}
rio_file* posix_dir::OpenIO(i_dir::iterator* position, std::uint8_t lockMode) {
  return OpenAt(EntryPath(position), O_RDWR, lockMode);
}
rio_file* posix_dir::OpenIO(const file_identifier* id, std::uint8_t lockMode) {
  return OpenAt(EntryPath(id), O_RDWR, lockMode);
}

// O_TRUNC empties an existing file. Without rights, 0644 is requested, and open applies the
// process umask to that mode.
rio_file* posix_dir::Create(const char16_t* name, std::uint8_t lockMode, const file_access_rights* rights) {
  std::string path = EntryPath(name);
  if (HasPendingError()) return nullptr;
  posix_file* file = Open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, lockMode, rights != nullptr ? rights->mode : 0644);
  // An open failure is rewrapped as a create failure, with the open error kept as its reason, so
  // callers see which operation failed.
  if (GetPendingError().GetCode() == Common::kErrorFileOpen) {
    Error error(Common::kErrorFileCreate, MessageId::FileCreateError, kSource.At("Create", 809));
    error.AddReason(GetPendingError());
    SetPendingError(error);
  }
  return file;
}

namespace {

// The path is taken by value and moved into the new object. On allocation failure the owner's
// pending error is set and null is returned.
rio_dir* NewDir(file_object& owner, std::string path, Common::ErrorLocation noMemory) {
  rio_dir* dir = nullptr;
  try {
    dir = new posix_dir(std::move(path));
  } catch (const std::bad_alloc&) {
    SetOutOfMemory(owner, noMemory);
  }
  return dir;
}

}  // namespace

// The explicit empty check is needed because the name overload of EntryPath returns an empty path
// without setting an error.
rio_dir* posix_dir::OpenDir(const char16_t* name) {
  std::string path = EntryPath(name);
  if (HasPendingError()) return nullptr;
  if (path.empty()) {
    // A name that cannot be encoded stands for no directory at all.
    SetError(*this, Common::kErrorFileOpen, MessageId::FileOpenError, kSource.At("OpenDir", 851));
    return nullptr;
  }
  return NewDir(*this, std::move(path), kSource.At("OpenDir", 855));
}

i_dir* posix_dir::OpenDir(i_dir::iterator* position) {
  std::string path = EntryPath(position);
  if (HasPendingError()) return nullptr;
  return NewDir(*this, std::move(path), kSource.At("OpenDir", 855));
}

i_dir* posix_dir::OpenDir(const file_identifier* id) {
  std::string path = EntryPath(id);
  if (HasPendingError()) return nullptr;
  return NewDir(*this, std::move(path), kSource.At("OpenDir", 855));
}

// Splits at the last '/', opens everything up to and including it, and on success advances *path
// to the final component. Example: u"a/b/c" opens "a/b/" and leaves *path at u"c". With no slash,
// or a null text, a copy of this directory is opened and *path is unchanged.
rio_dir* posix_dir::OpenPathDir(const char16_t** path) {
  const char16_t* text = *path;
  const char16_t* lastSlash = nullptr;
  for (const char16_t* p = text; p != nullptr && *p != 0; ++p)
    if (*p == u'/') lastSlash = p;
  if (lastSlash == nullptr) return OpenDir(u".");
  String head;
  try {
    head.assign(text, lastSlash + 1);
  } catch (const std::bad_alloc&) {
    SetOutOfMemory(*this, kSource.At("OpenPathDir", 870));
    return nullptr;
  }
  rio_dir* dir = OpenDir(head.c_str());
  if (dir != nullptr) *path = lastSlash + 1;
  return dir;
}

// AppendNative skips ".", so the clone has exactly this directory's path.
i_dir* posix_dir::Clone() { return OpenDir(u"."); }

// Each supported kind maps to a fixed absolute path or to HOME, and any other kind is reported as
// not supported.
i_dir* posix_dir::OpenSpecialDir(std::uint32_t kind) {
  const char* path = nullptr;
  switch (kind) {
    case 143: path = "/var/lib"; break;
    case 144:
    case 145:
      path = std::getenv("HOME");
      // HOME is accepted only when set and absolute, since a relative value would depend on the
      // working directory.
      if (path == nullptr || path[0] != '/') {
        SetError(*this, Common::kErrorFileOpen, MessageId::FileOpenError, kSource.At("OpenSpecialDir", 882));
        return nullptr;
      }
      break;
    case 149: path = "/tmp"; break;
    case 156: path = "/var/log"; break;
    default:
      SetError(*this, Common::kErrorNotSupported, MessageId::NotSupported, kSource.At("OpenSpecialDir", 892));
      return nullptr;
  }
  try {
    return new posix_dir(path);
  } catch (const std::bad_alloc&) {
    SetOutOfMemory(*this, kSource.At("OpenSpecialDir", 895));
    return nullptr;
  }
}

// ---- posix_dir: iterators ----------------------------------------------------------------

posix_dir::iterator* posix_dir::MakeIterator(const std::string& path, DIR* stream) noexcept {
  try {
    // The stored directory path gets a trailing slash, so StatFile can append d_name directly. If
    // allocation fails, the stream is closed here, because no iterator exists to close it in its
    // destructor.
    return new iterator(WithSlash(path), stream);
  } catch (const std::bad_alloc&) {
    ::closedir(stream);
    return nullptr;
  }
}

posix_dir::self_iterator* posix_dir::MakeSelfIterator(const std::string& path) noexcept {
  try {
    return new self_iterator(path);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Next is called once, so the iterator starts on the first real entry. For an empty directory it
// comes back already holding the end-of-file error. This directory's own pending error is then
// reset to success.
i_dir::iterator* posix_dir::GetIterator() {
  DIR* stream = ::opendir(path_.c_str());
  if (stream == nullptr) {
    SetMapped(*this, Common::kErrorFileOpen, MessageId::FileOpenError, path_, nullptr, kSource.At("GetIterator", 982));
    return nullptr;
  }
  iterator* it = MakeIterator(path_, stream);
  if (it == nullptr) {
    SetOutOfMemory(*this, kSource.At("GetIterator", 989));
    return nullptr;
  }
  it->Next();
  SetPendingError(Common::SuccessError());
  return it;
}

// The iterator's stat outcome becomes this directory's pending error. On failure the iterator is
// deleted, so callers receive an iterator only when its lstat succeeded.
i_dir::iterator* posix_dir::AdoptSelfIterator(self_iterator* it, Common::ErrorLocation noMemory) {
  if (it == nullptr) {
    SetOutOfMemory(*this, noMemory);
    return nullptr;
  }
  SetPendingError(it->GetPendingError());
  if (HasPendingError()) {
    delete it;
    return nullptr;
  }
  return it;
}

// Returns a one-item iterator that describes the named entry itself, rather than listing its
// contents.
i_dir::iterator* posix_dir::GetIterator(const char16_t* name) {
  std::string path = EntryPath(name);
  if (path.empty()) {
    SetError(*this, Common::kErrorFileOpen, MessageId::FileOpenError, kSource.At("GetIterator", 1002));
    return nullptr;
  }
  return AdoptSelfIterator(MakeSelfIterator(path), kSource.At("GetIterator", 1008));
}

// The native name is joined directly, without AppendNative, so "." or ".." inside it is kept as it
// stands. For example, path "/" plus "x" gives "/x".
i_dir::iterator* posix_dir::GetIterator(const file_identifier* id) {
  auto* ident = dynamic_cast<const the_identifier*>(id);
  if (ident == nullptr || ident->GetNative() == nullptr) {
    SetError(*this, Common::kErrorFileOpen, MessageId::FileOpenError, kSource.At("GetIterator", 1024));
    return nullptr;
  }
  std::string path;
  try {
    path = path_;
    if (path.size() > 1) path += '/';
    path += ident->GetNative();
  } catch (const std::bad_alloc&) {
    SetOutOfMemory(*this, kSource.At("GetIterator", 1034));
    return nullptr;
  }
  return AdoptSelfIterator(MakeSelfIterator(path), kSource.At("GetIterator", 1034));
}

// A one-item iterator that describes this directory's own path.
i_dir::iterator* posix_dir::GetSelfIterator() {
  return AdoptSelfIterator(MakeSelfIterator(path_), kSource.At("GetSelfIterator", 1051));
}

// ---- posix_dir: questions ----------------------------------------------------------------

const char16_t* posix_dir::GetDirPath() {
  // Decoded once and cached. "/home/a" yields u"/home/a/". If allocation fails, an empty string is
  // returned and decoding is tried again on the next call.
  if (displayPath_.empty()) {
    try {
      displayPath_ = DecodeNativePath(WithSlash(path_).c_str());
    } catch (const std::bad_alloc&) {
      displayPath_.clear();
    }
  }
  return displayPath_.c_str();
}

// Returns 0 when both have the same path, 1 when other lies inside this directory, and 2
// otherwise, including for null or non-posix directories.
int posix_dir::CompareDir(i_dir* other) {
  if (other == nullptr) return 2;
  if (other == this) return 0;
  auto* dir = dynamic_cast<posix_dir*>(other);
  if (dir == nullptr) return 2;
  const std::string& mine = path_;
  const std::string& theirs = dir->path_;
  if (mine.size() > theirs.size()) return 2;
  // Example: mine "/a" and theirs "/a/b" pass the check, because theirs[2] is '/'. Mine "/a" and
  // theirs "/ab" fail, because neither theirs[1] nor theirs[2] is '/'. For mine "/", theirs[0] is
  // '/'.
  if (mine.size() < theirs.size() && !mine.empty()) {
    // The other path must go on with a separator where this one ends.
    if (theirs[mine.size() - 1] != '/' && theirs[mine.size()] != '/') return 2;
  }
  if (theirs.compare(0, mine.size(), mine) != 0) return 2;
  return mine.size() == theirs.size() ? 0 : 1;
}

// Compares native names byte by byte with strcmp. Identifiers of other types, or with no native
// name, count as empty, so two of them compare equal.
int posix_dir::CompareIdentifiers(const file_identifier* a, const file_identifier* b) {
  auto native = [](const file_identifier* id) {
    auto* ident = dynamic_cast<const the_identifier*>(id);
    const char* n = ident != nullptr ? ident->GetNative() : nullptr;
    return n != nullptr ? n : "";
  };
  return std::strcmp(native(a), native(b));
}

void posix_dir::GetDriveSize(std::uint64_t& total, std::uint64_t& free, std::uint64_t& available) {
  // All three are zeroed first, so they read 0 on any failure.
  total = free = available = 0;
  struct statfs st {};
  if (::statfs(path_.c_str(), &st) != 0) {
    SetMapped(*this, Common::kErrorFileRead, MessageId::FileReadError, path_, nullptr,
              kSource.At("GetDriveSize", 1148));
    return;
  }
  // A zero block size is treated as an error rather than reported as a success with zero sizes.
  if (st.f_bsize == 0) {
    SetPendingError(MakePathError(Common::kErrorFileRead, MessageId::FileReadError, path_.c_str(), nullptr,
                                  kSource.At("GetDriveSize", 1155)));
    return;
  }
  // Each count is in blocks. For example, a 4096-byte block size and 1000 blocks give 4,096,000
  // bytes. f_bavail counts only the blocks open to unprivileged users.
  const auto block = static_cast<std::uint64_t>(st.f_bsize);
  total = block * st.f_blocks;
  free = block * st.f_bfree;
  available = block * st.f_bavail;
  SetPendingError(Common::SuccessError());
}

bool posix_dir::IsSeparator(char16_t c) { return c == u'/'; }

char16_t posix_dir::GetSeparator() { return u'/'; }

// Wraps Control so that an allocation failure inside any request becomes a pending error instead
// of an exception.
void posix_dir::IOCTL(file_request* request) {
  try {
    Control(request);
  } catch (const std::bad_alloc&) {
    SetOutOfMemory(*this, kSource.At("IOCTL", 1470));
  }
}

// The request is cast by its code without a type check, so the object's real type must match the
// code.
void posix_dir::Control(file_request* request) {
  const std::uint64_t code = request->code;
  if (code == kRequestSetEntryTimes) {
    auto* r = static_cast<dir_times_request*>(request);
    std::string path = EntryPath(r->name);
    // Uses a path-only descriptor, so the entry that is checked is the one whose times change.
    // Symbolic links are rejected.
    const EntryDescriptor entry = EntryDescriptor::OpenPathOnly(path.c_str());
    struct stat st {};
    if (!entry.Valid() || entry.Stat(st) != 0) {
      SetMapped(*this, Common::kErrorFileRead, MessageId::FileReadError, path, nullptr, kSource.At("IOCTL", 1510));
      return;
    }
    if (S_ISLNK(st.st_mode)) {
      SetError(*this, Common::kErrorNotSupported, MessageId::NotSupported, kSource.At("IOCTL", 1512));
      return;
    }
    if (entry.SetTimes(TimesOf(r->accessTime, r->modifyTime).data()) != 0) {
      SetError(*this, Common::kErrorFileWrite, MessageId::FileWriteError, kSource.At("IOCTL", 1514));
      return;
    }
    SetPendingError(Common::SuccessError());
  } else if (code == kRequestGetDevice) {
    auto* r = static_cast<dir_device_request*>(request);
    // Stores the directory with a trailing slash, so the first rfind, which starts before that
    // slash, strips one component.
    std::string text = WithSlash(path_);
    struct stat st {};
    int result;
    // Climbs to ancestors while stat fails on a missing component, so a directory that does not
    // exist yet reports the device of its nearest existing ancestor. Example: "/a/b/c/" tries
    // "/a/b/", then "/a/", then "/", and stops once the text is shorter than three characters.
    while ((result = ::stat(text.c_str(), &st)) != 0 && (errno == ENOENT || errno == ENOTDIR) && text.size() >= 3) {
      std::size_t slash = text.rfind('/', text.size() - 2);
      if (slash == std::string::npos) break;
      text.resize(slash + 1);
    }
    if (result != 0) {
      SetError(*this, Common::kErrorNotSupported, MessageId::NotSupported, kSource.At("IOCTL", 1487));
      return;
    }
    r->major = major(st.st_dev);
    r->minor = minor(st.st_dev);
    // The returned path points into this directory's cached display path, so it stays valid while
    // this object lives.
    r->path = GetDirPath();
    SetPendingError(Common::SuccessError());
  } else if (code == kRequestGetFileSystemType) {
    auto* r = static_cast<dir_fs_type_request*>(request);
    std::string text = WithSlash(path_);
    struct statfs st {};
    if (::statfs(text.c_str(), &st) != 0) {
      SetMapped(*this, Common::kErrorNotSupported, MessageId::NotSupported, text, nullptr, kSource.At("IOCTL", 1539));
      return;
    }
    // Magic numbers are 32 bits wide; they arrive zero-extended.
    const char* name =
        FileSystemTypeName(static_cast<std::int64_t>(static_cast<std::uint64_t>(st.f_type) & 0xFFFFFFFFu));
    std::size_t i = 0;
    for (; name[i] != 0 && i + 1 < dir_fs_type_request::kCapacity; ++i) {
      char c = name[i];
      r->name[i] = static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    r->name[i] = 0;
  } else if (code == kRequestBackup) {
    Backup(*static_cast<dir_backup_request*>(request));
  } else if (code == kRequestRestore) {
    Restore(*static_cast<dir_restore_request*>(request));
  } else {
    // Any other code is handled by the base class.
    i_dir::IOCTL(request);
  }
}

// ---- posix_dir: changes ----------------------------------------------------------------

void posix_dir::Remove(const char16_t* name) {
  // An empty path means the name could not be encoded. unlink removes any entry that is not a
  // directory.
  std::string path = EntryPath(name);
  if (path.empty())
    return SetError(*this, Common::kErrorFileDelete, MessageId::FileDeleteError, kSource.At("Remove", 905));
  if (::unlink(path.c_str()) != 0)
    return SetMapped(*this, Common::kErrorFileDelete, MessageId::FileDeleteError, path, nullptr,
                     kSource.At("Remove", 907));
  SetPendingError(Common::SuccessError());
}

// Both names are resolved against this directory. The mapped error carries both paths.
void posix_dir::Rename(const char16_t* oldName, const char16_t* newName) {
  std::string from = EntryPath(oldName);
  std::string to = EntryPath(newName);
  if (from.empty() || to.empty())
    return SetError(*this, Common::kErrorFileRename, MessageId::FileRenameError, kSource.At("Rename", 920));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return SetMapped(*this, Common::kErrorFileRename, MessageId::FileRenameError, from, to.c_str(),
                     kSource.At("Rename", 922));
  SetPendingError(Common::SuccessError());
}

// Without rights, mode 0755 is requested, and mkdir applies the umask to it.
void posix_dir::CreateDir(const char16_t* name, const file_access_rights* rights) {
  std::string path = EntryPath(name);
  if (path.empty())
    return SetError(*this, Common::kErrorFileCreate, MessageId::FileCreateError, kSource.At("CreateDir", 933));
  if (::mkdir(path.c_str(), rights != nullptr ? rights->mode : 0755) != 0)
    return SetMapped(*this, Common::kErrorFileCreate, MessageId::FileCreateError, path, nullptr,
                     kSource.At("CreateDir", 943));
  SetPendingError(Common::SuccessError());
}

// rmdir fails on a directory that is not empty, and that failure is mapped from errno.
void posix_dir::RemoveDir(const char16_t* name) {
  std::string path = EntryPath(name);
  if (path.empty())
    return SetError(*this, Common::kErrorFileDelete, MessageId::FileDeleteError, kSource.At("RemoveDir", 954));
  if (::rmdir(path.c_str()) != 0)
    return SetMapped(*this, Common::kErrorFileDelete, MessageId::FileDeleteError, path, nullptr,
                     kSource.At("RemoveDir", 956));
  SetPendingError(Common::SuccessError());
}

// A missing rights record is a caller error. It is asserted and then reported as invalid usage.
// Only the mode field of the record is used.
void posix_dir::SetAccessRights(const char16_t* name, const file_access_rights* rights) {
  if (rights == nullptr) {
    Common::OnAssertionFailed("Access", kAssertFile, 963);
    // Without a record there is nothing to set: a caller's mistake, reported as such.
    return SetError(*this, Common::kErrorInvalidUsage, MessageId::InvalidUsage, kSource.At("SetAccessRights", 963));
  }
  SetUnixPermissions(name, rights->mode);
}

// lchown changes the owner of a symbolic link itself, not of its target.
void posix_dir::SetUnixOwner(const char16_t* name, std::uint32_t user, std::uint32_t group) {
  std::string path = EntryPath(name);
  if (path.empty())
    return SetError(*this, Common::kErrorFileOpen, MessageId::FileOpenError, kSource.At("SetUnixOwner", 1316));
  if (::lchown(path.c_str(), user, group) != 0)
    return SetMapped(*this, Common::kErrorAccessDenied, MessageId::AccessDenied, path, nullptr,
                     kSource.At("SetUnixOwner", 1318));
  SetPendingError(Common::SuccessError());
}

void posix_dir::SetUnixPermissions(const char16_t* name, std::uint32_t mode) {
  std::string path = EntryPath(name);
  if (path.empty())
    return SetError(*this, Common::kErrorFileOpen, MessageId::FileOpenError, kSource.At("SetUnixPermissions", 1332));
  // The entry checked is the entry changed, never what a symbolic link points to.
  const EntryDescriptor entry = EntryDescriptor::OpenPathOnly(path.c_str());
  struct stat st {};
  if (!entry.Valid() || entry.Stat(st) != 0)
    return SetMapped(*this, Common::kErrorFileRead, MessageId::FileReadError, path, nullptr,
                     kSource.At("SetUnixPermissions", 1338));
  // A symbolic link is refused, since its mode cannot be changed here.
  if (S_ISLNK(st.st_mode))
    return SetError(*this, Common::kErrorNotSupported, MessageId::NotSupported, kSource.At("SetUnixPermissions", 1340));
  if (entry.SetMode(static_cast<mode_t>(mode)) != 0)
    return SetMapped(*this, Common::kErrorAccessDenied, MessageId::AccessDenied, path, nullptr,
                     kSource.At("SetUnixPermissions", 1342));
  SetPendingError(Common::SuccessError());
}

// The file-type bits of mode are replaced by those chosen from kind. For example, mode 0644 with
// the character-device kind becomes S_IFCHR | 0644. Kinds such as directory or symbolic link are
// rejected.
void posix_dir::CreateDeviceNode(const char16_t* name, std::uint32_t kind, std::uint32_t mode, std::uint32_t major,
                                 std::uint32_t minor) {
  std::string path = EntryPath(name);
  if (path.empty())
    return SetError(*this, Common::kErrorFileCreate, MessageId::FileCreateError, kSource.At("CreateDeviceNode", 1388));
  mode_t type;
  switch (kind) {
    case kFileTypeRegular: type = S_IFREG; break;
    case kFileTypeCharDevice: type = S_IFCHR; break;
    case kFileTypeBlockDevice: type = S_IFBLK; break;
    case kFileTypeFifo: type = S_IFIFO; break;
    case kFileTypeSocket: type = S_IFSOCK; break;
    default:
      return SetError(*this, Common::kErrorFileCreate, MessageId::FileCreateError,
                      kSource.At("CreateDeviceNode", 1414));
  }
  if (::mknod(path.c_str(), (static_cast<mode_t>(mode) & ~S_IFMT) | type, makedev(major, minor)) != 0)
    return SetMapped(*this, Common::kErrorFileCreate, MessageId::FileCreateError, path, nullptr,
                     kSource.At("CreateDeviceNode", 1419));
  SetPendingError(Common::SuccessError());
}

// existing is resolved against this directory, not against the new link's location.
void posix_dir::CreateHardLink(const char16_t* name, const char16_t* existing) {
  std::string link = EntryPath(name);
  if (link.empty())
    return SetError(*this, Common::kErrorFileCreate, MessageId::FileCreateError, kSource.At("CreateHardLink", 1432));
  std::string target = EntryPath(existing);
  if (target.empty())
    return SetError(*this, Common::kErrorFileCreate, MessageId::FileCreateError, kSource.At("CreateHardLink", 1439));
  if (::link(target.c_str(), link.c_str()) != 0)
    return SetMapped(*this, Common::kErrorFileCreate, MessageId::FileCreateError, link, target.c_str(),
                     kSource.At("CreateHardLink", 1444));
  SetPendingError(Common::SuccessError());
}

// The target is stored as encoded text and never resolved here, so a relative target is later read
// relative to the link's own directory. An empty target, or one whose encoding failed, is
// rejected.
void posix_dir::CreateSymLink(const char16_t* name, const char16_t* target) {
  std::string link = EntryPath(name);
  std::string text;
  try {
    text = EncodeNativePath(target != nullptr ? target : u"");
  } catch (const std::bad_alloc&) {
    text.clear();
  }
  if (link.empty() || text.empty())
    return SetError(*this, Common::kErrorFileCreate, MessageId::FileCreateError, kSource.At("CreateSymLink", 1460));
  if (::symlink(text.c_str(), link.c_str()) != 0)
    return SetMapped(*this, Common::kErrorFileCreate, MessageId::FileCreateError, link, text.c_str(),
                     kSource.At("CreateSymLink", 1466));
  SetPendingError(Common::SuccessError());
}

// ---- stat_iterator -------------------------------------------------------------------

void posix_dir::stat_iterator::Forget() {
  // Clears every cache tied to the current entry. It must run before moving to another entry, so
  // that no name, stat data or link target carries over.
  name_.clear();
  linkTarget_.clear();
  statValid_ = false;
  linkPath_.clear();
  linkState_ = 0;
}

void posix_dir::stat_iterator::DoStat(const std::string& fullPath) {
  // lstat is used, so a symbolic link is described itself rather than its target.
  if (::lstat(fullPath.c_str(), &stat_) != 0) {
    statValid_ = false;
    SetMapped(*this, Common::kErrorFileRead, MessageId::FileReadError, fullPath, nullptr, kSource.At("DoStat", 1599));
    return;
  }
  SetPendingError(Common::SuccessError());
  statValid_ = true;
  // The link's target stays cached while the item is the same link.
  if (S_ISLNK(stat_.st_mode) && linkPath_ != fullPath) {
    try {
      linkPath_ = fullPath;
    } catch (const std::bad_alloc&) {
      linkPath_.clear();
    }
    linkState_ = 0;
  }
}

file_identifier* posix_dir::stat_iterator::GetIdentifier() {
  const char* native = GetNativeName();
  if (native == nullptr) return nullptr;
  // The length passed includes the terminating zero.
  return the_identifier::Create(GetName(), native, std::strlen(native) + 1);
}

const char16_t* posix_dir::stat_iterator::GetName() {
  const char* native = GetNativeName();
  if (native == nullptr) return u"";
  // Decoded lazily and kept until Forget clears it.
  if (name_.empty()) {
    try {
      name_ = DecodeNativePath(native);
    } catch (const std::bad_alloc&) {
      name_.clear();
    }
  }
  return name_.c_str();
}

// Each getter stats the entry and returns the fallback if that fails. The fallbacks are 0 for
// sizes and times, all-ones for mode, owner and group, and 1 for the link count.
#define BRENVIK_STAT_ANSWER(type, fallback, value) \
  StatFile();                                      \
  if (HasPendingError()) return fallback;          \
  return static_cast<type>(value)

std::uint64_t posix_dir::stat_iterator::GetSize() { BRENVIK_STAT_ANSWER(std::uint64_t, 0, stat_.st_size); }
std::uint64_t posix_dir::stat_iterator::GetAllocatedSize() {
  // st_blocks counts 512-byte units, so 8 blocks give 4096 bytes.
  BRENVIK_STAT_ANSWER(std::uint64_t, 0, static_cast<std::uint64_t>(stat_.st_blocks) * 512);
}
std::int64_t posix_dir::stat_iterator::GetModifyTime() {
  BRENVIK_STAT_ANSWER(std::int64_t, 0, Milliseconds(stat_.st_mtim));
}
std::int64_t posix_dir::stat_iterator::GetChangeTime() {
  BRENVIK_STAT_ANSWER(std::int64_t, 0, Milliseconds(stat_.st_ctim));
}
std::int64_t posix_dir::stat_iterator::GetAccessTime() {
  BRENVIK_STAT_ANSWER(std::int64_t, 0, Milliseconds(stat_.st_atim));
}
std::uint32_t posix_dir::stat_iterator::GetUnixMode() {
  BRENVIK_STAT_ANSWER(std::uint32_t, 0xFFFFFFFFu, stat_.st_mode);
}
std::uint32_t posix_dir::stat_iterator::GetUnixOwner() {
  BRENVIK_STAT_ANSWER(std::uint32_t, 0xFFFFFFFFu, stat_.st_uid);
}
std::uint32_t posix_dir::stat_iterator::GetUnixGroup() {
  BRENVIK_STAT_ANSWER(std::uint32_t, 0xFFFFFFFFu, stat_.st_gid);
}
std::uint32_t posix_dir::stat_iterator::GetLinkCount() { BRENVIK_STAT_ANSWER(std::uint32_t, 1, stat_.st_nlink); }
std::uint32_t posix_dir::stat_iterator::GetDeviceMajor() {
  BRENVIK_STAT_ANSWER(std::uint32_t, 0, major(stat_.st_rdev));
}
std::uint32_t posix_dir::stat_iterator::GetDeviceMinor() {
  BRENVIK_STAT_ANSWER(std::uint32_t, 0, minor(stat_.st_rdev));
}
std::uint64_t posix_dir::stat_iterator::GetFileId() { BRENVIK_STAT_ANSWER(std::uint64_t, 0, stat_.st_ino); }

#undef BRENVIK_STAT_ANSWER

// Returns 0 when the entry cannot be statted.
std::uint32_t posix_dir::stat_iterator::TypeFromStat() {
  StatFile();
  if (HasPendingError()) return 0;
  return KindOfMode(stat_.st_mode);
}

std::uint32_t posix_dir::stat_iterator::GetType() { return TypeFromStat(); }

const struct stat* posix_dir::stat_iterator::LstatData() {
  StatFile();
  return HasPendingError() ? nullptr : &stat_;
}

bool posix_dir::stat_iterator::IsHidden() {
  // An entry whose state is in error counts as hidden, as does any name beginning with a dot.
  if (HasPendingError()) return true;
  const char* native = GetNativeName();
  return native == nullptr || native[0] == '.';
}

const char16_t* posix_dir::stat_iterator::ReadSymLink() {
  StatFile();
  if (HasPendingError() || !S_ISLNK(stat_.st_mode)) return nullptr;
  // linkState_ is 0 when the target is unread, 1 when it is cached and -1 when reading failed. A
  // failure is remembered too, so readlink is not retried.
  if (linkState_ != 0) return linkTarget_.c_str();
  // An empty linkPath_, left when copying it failed, contains no '/' and yields null.
  if (linkPath_.find('/') == std::string::npos) return nullptr;
  char buffer[4096];
  // readlink writes no terminator, so one byte is reserved and the terminator is added below,
  // keeping at most 4095 bytes.
  ssize_t length = ::readlink(linkPath_.c_str(), buffer, sizeof buffer - 1);
  if (length < 1) {
    linkState_ = -1;
    return nullptr;
  }
  buffer[length] = 0;
  try {
    linkTarget_ = DecodeNativePath(buffer);
  } catch (const std::bad_alloc&) {
    linkState_ = -1;
    return nullptr;
  }
  linkState_ = 1;
  return linkTarget_.c_str();
}

// ---- iterator ----------------------------------------------------------------------------

posix_dir::iterator::~iterator() {
  // The iterator owns the stream from construction on.
  if (stream_ != nullptr) ::closedir(stream_);
}

// Once any error is pending, including end of directory, Next does nothing, so reaching the end is
// permanent.
void posix_dir::iterator::Next() {
  if (HasPendingError()) return;
  Forget();
  hasTypeOverride_ = false;
  for (;;) {
    // readdir returns null both at the end and on error, and only errno tells them apart. It is
    // cleared first, so the mapping below sees 0 at a clean end.
    errno = 0;
    entry_ = ::readdir(stream_);
    if (entry_ == nullptr) break;
    const char* n = entry_->d_name;
    // Skips the "." and ".." entries.
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    return;
  }
  SetMapped(*this, Common::kErrorFileEnd, MessageId::FileEndReached, dirPath_, nullptr, kSource.At("Next", 1857));
}

const char* posix_dir::iterator::GetNativeName() { return entry_ != nullptr ? entry_->d_name : nullptr; }

// Each call runs lstat again on the directory path plus the entry name. It does not consult
// statValid_.
void posix_dir::iterator::StatFile() {
  if (HasPendingError()) return;
  if (entry_ == nullptr)
    return SetError(*this, Common::kErrorFileRead, MessageId::FileReadError, kSource.At("StatFile", 1807));
  std::string full;
  try {
    full = dirPath_ + entry_->d_name;
  } catch (const std::bad_alloc&) {
    return SetOutOfMemory(*this, kSource.At("StatFile", 1807));
  }
  DoStat(full);
}

std::uint32_t posix_dir::iterator::GetType() {
  // The type from readdir, or an override when set, is used until the entry has been statted,
  // which saves an lstat. Types readdir could not report, such as DT_UNKNOWN, fall through to
  // lstat.
  if (!HasPendingError() && entry_ != nullptr && !statValid_) {
    switch (hasTypeOverride_ ? typeOverride_ : entry_->d_type) {
      case DT_FIFO: return kFileTypeFifo;
      case DT_CHR: return kFileTypeCharDevice;
      case DT_DIR: return kFileTypeDirectory;
      case DT_BLK: return kFileTypeBlockDevice;
      case DT_REG: return kFileTypeRegular;
      case DT_LNK: return kFileTypeSymLink;
      case DT_SOCK: return kFileTypeSocket;
      default: break;
    }
  }
  return TypeFromStat();
}

// ---- self_iterator ---------------------------------------------------------------------

posix_dir::self_iterator::self_iterator(const std::string& fullPath) {
  // The item name is the last path component, so "/home/a" gives "a". The root, whose last
  // component is empty, is named "/".
  std::size_t slash = fullPath.rfind('/');
  itemName_ = slash == std::string::npos ? fullPath : fullPath.substr(slash + 1);
  if (itemName_.empty()) itemName_ = "/";
  // The lstat runs at once. A failure stays as this iterator's pending error, which
  // AdoptSelfIterator reads.
  DoStat(fullPath);
}

void posix_dir::self_iterator::Next() {
  // There is only one item, so advancing is reported as not supported unless an error is already
  // pending.
  if (!HasPendingError())
    SetError(*this, Common::kErrorNotSupported, MessageId::NotSupported, kSource.At("Next", 1877));
}

const char* posix_dir::self_iterator::GetNativeName() { return itemName_.c_str(); }

void posix_dir::self_iterator::StatFile() {
  // Never stats again. Data exists only if the lstat in the constructor succeeded.
  if (HasPendingError() || statValid_) return;
  SetError(*this, Common::kErrorNotSupported, MessageId::NotSupported, kSource.At("StatFile", 1888));
}
