// Backup and restore of one entry of a POSIX directory.
#include "core/file/unix/posix_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/common/messages.h"
#include "core/file/backup.h"
#include "core/file/dir.h"
#include "core/file/unix/native_path.h"
#include "core/file/unix/posixsp.h"

namespace {

using Common::Error;
using Common::MessageId;

constexpr Common::SourceFile kSource{"core/file/unix/posix_backup", 0x0ee4c316b43cf183ULL};
// Extended attributes: names of at most 255 bytes, values of at most 64 KiB (the limits
// of the system's calls).
constexpr std::uint32_t kXattrNameMax = 256;
constexpr std::uint64_t kXattrValueMax = 65536;

std::atomic<PosixBackup::Detail::SetXattrFunction> g_setXattr{nullptr};
std::atomic<PosixBackup::Detail::BeforeOpenHook> g_beforeOpen{nullptr};

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t Get64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

std::string WithSlash(const std::string& path) { return path.size() > 1 ? path + '/' : path; }

// The names of the extended attributes, NUL-separated; empty when they cannot be listed.
std::string ListXattrNames(const std::string& path) {
  ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
  if (size <= 0) return std::string();
  std::string names(static_cast<std::size_t>(size), '\0');
  if (::llistxattr(path.c_str(), names.data(), names.size()) != size) return std::string();
  return names;
}

Error BackupXattrs(BackupChunkWriter* writer, const std::string& path) {
  const std::string names = ListXattrNames(path);
  for (std::size_t pos = 0; pos < names.size();) {
    const char* name = names.c_str() + pos;
    const std::size_t nameLength = std::strlen(name);
    pos += nameLength + 1;
    if (nameLength == 0) continue;
    Error error;
    ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0) {
      MapErrnoError(error, Common::kErrorFileRead, MessageId::FileReadError, path.c_str(), name,
                    kSource.At("GetXattr", 152));
      return error;
    }
    std::unique_ptr<raw_data> buffer(writer->AllocateBuffer(11 + nameLength + static_cast<std::uint64_t>(size)));
    if (!buffer) return Common::Detail::OutOfMemoryError();
    std::uint8_t* bytes = buffer->Bytes();
    if (size > 0) size = ::lgetxattr(path.c_str(), name, bytes + 11 + nameLength, static_cast<std::size_t>(size));
    if (size < 0) {
      MapErrnoError(error, Common::kErrorFileRead, MessageId::FileReadError, path.c_str(), name,
                    kSource.At("GetXattr", 152));
      return error;
    }
    Put16(bytes, static_cast<std::uint16_t>(nameLength + 1));
    Put64(bytes + 2, static_cast<std::uint64_t>(size));
    std::memcpy(bytes + 10, name, nameLength + 1);
    buffer->count = 11 + nameLength + static_cast<std::uint64_t>(size);
    writer->WriteBuffer(buffer.release());
    if (writer->HasPendingError()) return writer->TakePendingError();
  }
  return Common::SuccessError();
}

Error PosixChunks(posix_dir& dir, const file_identifier* entry, const backup_stream& stream) {
  std::unique_ptr<i_dir::iterator> it(entry != nullptr ? dir.GetIterator(entry) : dir.GetSelfIterator());
  if (!it) return dir.TakePendingError();
  std::string path = dir.NativePath();
  if (entry != nullptr) {
    auto* ident = dynamic_cast<const the_identifier*>(entry);
    path = WithSlash(path) + (ident != nullptr && ident->GetNative() != nullptr ? ident->GetNative() : "");
  }
  {
    std::unique_ptr<BackupChunkWriter> writer(stream.sink->CreateChunk(kChunkExtAttribs));
    if (!writer) return stream.sink->TakePendingError();
    Error error = BackupXattrs(writer.get(), path);
    if (error.Failed()) return error;
  }
  const std::uint32_t kind = it->GetType();
  if (kind == kFileTypeRegular || kind == kFileTypeDirectory) {
    std::uint32_t flags = 0;
    const char16_t* name = entry != nullptr ? it->GetName() : u".";
    if (!GetFileFlags(&dir, name, flags).Failed() && flags != 0) {
      std::unique_ptr<BackupChunkWriter> writer(stream.sink->CreateChunk(kChunkFileFlags));
      if (!writer) return stream.sink->TakePendingError();
      // A flags chunk that cannot be written is left out without failing the backup.
      if (raw_data* buffer = writer->AllocateBuffer(4)) {
        for (int i = 0; i < 4; ++i) buffer->Bytes()[i] = static_cast<std::uint8_t>(flags >> (8 * i));
        buffer->count = 4;
        writer->WriteBuffer(buffer);
        writer->TakePendingError();
      }
    }
  }
  return Common::SuccessError();
}

// The directory a backup reads from.
class backup_source_dir final : public posix_dir {
 public:
  explicit backup_source_dir(const posix_dir& dir) : posix_dir(dir.NativePath()) {}
  using posix_dir::OpenI;

  // Opens the entry the iterator classified, without following a link and without waiting
  // on a FIFO or device, and only when the object opened is the one the iterator's lstat
  // saw (device, inode, kind). Anything else is a failed open, as for an entry that vanished.
  si_file* OpenI(i_dir::iterator* position, std::uint8_t lockMode) override {
    auto* it = dynamic_cast<stat_iterator*>(position);
    const struct stat* seen = it != nullptr ? it->LstatData() : nullptr;
    const char* native = seen != nullptr ? it->GetNativeName() : nullptr;
    if (native == nullptr) return posix_dir::OpenI(position, lockMode);
    const std::string path = WithSlash(NativePath()) + native;
    if (PosixBackup::Detail::BeforeOpenHook hook = g_beforeOpen.load()) hook(path.c_str());
    posix_file* file = Open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, lockMode, 0);
    if (file == nullptr) return nullptr;
    struct stat opened {};
    const int fd = file->Descriptor();
    const bool same = ::fstat(fd, &opened) == 0 && opened.st_dev == seen->st_dev && opened.st_ino == seen->st_ino &&
                      (opened.st_mode & S_IFMT) == (seen->st_mode & S_IFMT);
    // A regular file is read as before, in blocking mode.
    const int flags = same && S_ISREG(opened.st_mode) ? ::fcntl(fd, F_GETFL) : 0;
    if (!same || flags == -1 || (S_ISREG(opened.st_mode) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)) {
      delete file;
      SetPendingError(MakePathError(Common::kErrorFileOpen, MessageId::FileOpenError, path.c_str(), nullptr,
                                    kSource.At("OpenEntry", 130)));
      return nullptr;
    }
    return file;
  }
};

// ---- restore -------------------------------------------------------------------------------

// A directory reached through a descriptor of the restore target ("/proc/self/fd/N"), so
// that every entry is looked up below the descriptor taken at the start. Its Create opens
// only a regular file, never through a symbolic link.
class restore_root_dir final : public posix_dir {
 public:
  restore_root_dir(std::string path, std::string shownPath) noexcept
      : posix_dir(std::move(path)), shownPath_(std::move(shownPath)) {}

  rio_file* Create(const char16_t* name, std::uint8_t lockMode, const file_access_rights* rights) override {
    std::string path = EntryPath(name);
    const std::string shown = ShownPath(name);
    if (path.empty()) {
      SetPendingError(Error(Common::kErrorFileCreate, MessageId::FileCreateError, kSource.At("Create", 380)));
      return nullptr;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return RefuseNonRegular(shown);
      // The file restored is a new inode: a hard link of the old name to a file elsewhere
      // keeps that file as it is.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        Error error;
        MapErrnoError(error, Common::kErrorFileCreate, MessageId::FileCreateError, shown.c_str(), nullptr,
                      kSource.At("Create", 383));
        SetPendingError(error);
        return nullptr;
      }
    }
    // Whatever appears under the name meanwhile makes the creation fail.
    posix_file* file = Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, lockMode,
                            rights != nullptr ? rights->mode : 0644);
    if (file != nullptr) {
      if (::fstat(file->Descriptor(), &st) != 0 || !S_ISREG(st.st_mode)) {
        delete file;
        return RefuseNonRegular(shown);
      }
      return file;
    }
    if (GetPendingError().GetCode() == Common::kErrorFileOpen) {
      Error error(Common::kErrorFileCreate, MessageId::FileCreateError, kSource.At("Create", 393));
      error.AddReason(GetPendingError());
      SetPendingError(error);
    }
    return nullptr;
  }

  // Only a directory already there counts as the directory restored: the owner and mode
  // set later belong to whatever stands under the name, and anything else may share them
  // with a file elsewhere through a hard link.
  void CreateDir(const char16_t* name, const file_access_rights* rights) override {
    posix_dir::CreateDir(name, rights);
    if (GetPendingError().GetCode() != Common::kErrorFileExists) return;
    struct stat st {};
    if (::lstat(EntryPath(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    SetPendingError(MakePathError(Common::kErrorFileCreate, MessageId::FileCreateError, ShownPath(name).c_str(),
                                  nullptr, kSource.At("CreateDir", 943)));
  }

 private:
  std::string ShownPath(const char16_t* name) const {
    std::string encoded = EncodeNativePath(name != nullptr ? name : u"");
    return encoded.empty() ? shownPath_ : WithSlash(shownPath_) + encoded;
  }
  rio_file* RefuseNonRegular(const std::string& shown) {
    SetPendingError(MakePathError(Common::kErrorFileCreate, MessageId::FileCreateError, shown.c_str(), nullptr,
                                  kSource.At("Create", 386)));
    return nullptr;
  }
  std::string shownPath_;
};

// Holds the descriptor of the restore target and the directory over it; a base of the
// processor so that it outlives the processor's own cleanup.
class RestoreRoot {
 protected:
  RestoreRoot(posix_dir& dir, const char16_t* name) {
    const std::string& path = dir.NativePath();
    if (name == nullptr) {
      // The directory itself: its path is the caller's.
      root_ = std::make_unique<posix_dir>(path);
      return;
    }
    fd_ = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      MapErrnoError(openError_, Common::kErrorFileOpen, MessageId::FileOpenError, path.c_str(), nullptr,
                    kSource.At("PosixRestoreChunkProcessor", 410));
      root_ = std::make_unique<posix_dir>(path);
      return;
    }
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    root_ = std::make_unique<restore_root_dir>(proc, path);
  }
  ~RestoreRoot() {
    root_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  int fd_ = -1;
  std::unique_ptr<posix_dir> root_;
  Error openError_;
};

class PosixRestoreChunkProcessor final : private RestoreRoot, public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(posix_dir& dir, const char16_t* name)
      : RestoreRoot(dir, name), CommonRestoreChunkProcessor(root_.get(), name) {
    const char16_t* dirPath = dir.GetDirPath();
    dirPath_ = dirPath != nullptr ? dirPath : u"";
    if (name != nullptr) name_ = name;
    xattrPath_ = root_->EntryPath(name);
    shownPath_ = dir.NativePath();
    if (name != nullptr) shownPath_ = WithSlash(shownPath_) + EncodeNativePath(name);
  }

  const Error& OpenError() const noexcept { return openError_; }

  Common::Error ProcessChunk(std::uint8_t kind, i_file*& reader, const restore_stream& stream) override {
    if (dirPath_.empty())
      return Error(Common::kErrorFileRead, MessageId::FileReadError, kSource.At("ProcessChunk", 426));
    Error result = CommonRestoreChunkProcessor::ProcessChunk(kind, reader, stream);
    if (result.Failed() || kind != kChunkExtAttribs) return result;
    return Record(RestoreXattrs(reader));
  }

 protected:
  String EntryPathForQuestion() override { return dirPath_ + name_; }

 private:
  Error RestoreXattrs(i_file* reader) {
    for (;;) {
      std::uint8_t head[kExtAttribHead];
      std::uint64_t got = 0;
      reader->Read(head, sizeof head, got);
      if (reader->HasPendingError()) return reader->TakePendingError();
      if (got == 0) return Common::SuccessError();
      if (got < sizeof head)
        return Error(Common::kErrorFileEnd, MessageId::FileEndReached, kSource.At("ProcessChunk", 456));
      const std::uint32_t nameLength = head[0] | static_cast<std::uint32_t>(head[1]) << 8;
      const std::uint64_t valueLength = Get64(head + 2);
      // Lengths beyond what the system accepts are refused before anything is allocated.
      if (nameLength < 2 || nameLength > kXattrNameMax || valueLength > kXattrValueMax)
        return Error(Common::kErrorFileCorrupted, MessageId::FileCorrupted, kSource.At("ProcessChunk", 460));
      std::string name(nameLength, '\0');
      reader->Read(name.data(), nameLength);
      if (reader->HasPendingError()) return reader->TakePendingError();
      if (name.back() != '\0' || std::strlen(name.c_str()) != nameLength - 1)
        return Error(Common::kErrorFileCorrupted, MessageId::FileCorrupted, kSource.At("ProcessChunk", 465));
      std::string value(static_cast<std::size_t>(valueLength), '\0');
      if (valueLength > 0) reader->Read(value.data(), valueLength);
      if (reader->HasPendingError()) return reader->TakePendingError();
      Error error = SetXattr(name.c_str(), value);
      if (error.Failed()) return error;
    }
  }

  Error SetXattr(const char* name, const std::string& value) {
    PosixBackup::Detail::SetXattrFunction set = g_setXattr.load();
    if (set == nullptr) set = ::lsetxattr;
    if (set(xattrPath_.c_str(), name, value.data(), value.size(), 0) == 0) return Common::SuccessError();
    Error error;
    MapErrnoError(error, Common::kErrorFileWrite, MessageId::FileWriteError, shownPath_.c_str(), nullptr,
                  kSource.At("SetXattr", 169));
    // A file system without that security module refuses its label; the rest of the
    // entry is still restored.
    if (error.GetCode() == Common::kErrorNotSupported && std::strcmp(name, "security.selinux") == 0)
      return Common::SuccessError();
    return error;
  }

  String dirPath_;
  String name_;
  std::string xattrPath_;
  std::string shownPath_;
};

// A name that stands for exactly one entry of the directory.
bool IsSingleComponent(const char16_t* name) {
  if (name == nullptr) return true;
  const std::string encoded = EncodeNativePath(name);
  return !encoded.empty() && encoded != "." && encoded != ".." && encoded.find('/') == std::string::npos;
}

}  // namespace

namespace PosixBackup::Detail {
void SetXattrFunctionForTest(SetXattrFunction function) noexcept { g_setXattr.store(function); }
void SetBeforeOpenHookForTest(BeforeOpenHook hook) noexcept { g_beforeOpen.store(hook); }
}  // namespace PosixBackup::Detail

namespace {

// Backs up the entry (null: the directory itself).
Error PosixBackupEntry(posix_dir& dir, const file_identifier* entry, const backup_stream& stream) {
  backup_source_dir source(dir);
  Error result = CommonBackupFile(&source, entry, stream);
  if (result.Failed()) return result;
  try {
    return PosixChunks(dir, entry, stream);
  } catch (const std::bad_alloc&) {
    return Common::Detail::OutOfMemoryError();
  }
}

// Restores the entry under the name, which must be a single component (null: the
// directory itself).
Error PosixRestoreEntry(posix_dir& dir, const char16_t* name, const restore_stream& stream) {
  try {
    if (!IsSingleComponent(name))
      return Error(Common::kErrorFileCreate, MessageId::FileCreateError, kSource.At("RestoreEntry", 440));
    PosixRestoreChunkProcessor processor(dir, name);
    if (processor.OpenError().Failed()) return processor.OpenError();
    return processor.DoRestore(stream);
  } catch (const std::bad_alloc&) {
    return Common::Detail::OutOfMemoryError();
  }
}

}  // namespace

void posix_dir::Backup(const dir_backup_request& request) {
  SetPendingError(PosixBackupEntry(*this, request.entry, request.stream));
}

void posix_dir::Restore(const dir_restore_request& request) {
  SetPendingError(PosixRestoreEntry(*this, request.name, request.stream));
}
