// Backup and restore of one entry of a POSIX directory.
#include "core/file/unix/posix_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/common/messages.h"
#include "core/file/backup.h"
#include "core/file/chunk_bytes.h"
#include "core/file/dir.h"
#include "core/file/unix/entry_descriptor.h"
#include "core/file/unix/native_path.h"
#include "core/file/unix/posixsp.h"
#include "core/include/file/requests.h"

namespace {

using ChunkBytes::Get32;
using ChunkBytes::Get64;
using ChunkBytes::Put16;
using ChunkBytes::Put64;
using Common::Error;
using Common::MessageId;
using PosixBackup::Detail::SwapPoint;

constexpr Common::SourceFile kSource{"core/file/unix/posix_backup", 0x0ee4c316b43cf183ULL};
// Extended attributes: names of at most 255 bytes, values of at most 64 KiB (the limits
// of the system's calls).
constexpr std::uint32_t kXattrNameMax = 256;
constexpr std::uint64_t kXattrValueMax = 65536;
// Extended attributes that arrive before the entry exists wait for it, up to this many
// bytes of names and values.
constexpr std::uint64_t kHeldXattrMax = 4 << 20;

std::atomic<PosixBackup::Detail::SetXattrFunction> g_setXattr{nullptr};
std::atomic<PosixBackup::Detail::SwapHook> g_swap{nullptr};

void Swap(const std::string& path, SwapPoint point) {
  if (PosixBackup::Detail::SwapHook hook = g_swap.load()) hook(path.c_str(), point);
}

std::string WithSlash(const std::string& path) { return path.size() > 1 ? path + '/' : path; }

bool SameObject(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && (a.st_mode & S_IFMT) == (b.st_mode & S_IFMT);
}

// ---- backup ----------------------------------------------------------------------------------

// The names of the extended attributes, NUL-separated; empty when they cannot be listed.
std::string ListXattrNames(const EntryDescriptor& entry) {
  const ssize_t size = entry.ListXattrs(nullptr, 0);
  if (size <= 0) return std::string();
  std::string names(static_cast<std::size_t>(size), '\0');
  if (entry.ListXattrs(names.data(), names.size()) != size) return std::string();
  return names;
}

Error BackupXattrs(BackupChunkWriter* writer, const EntryDescriptor& entry, const std::string& path) {
  const std::string names = ListXattrNames(entry);
  for (std::size_t pos = 0; pos < names.size();) {
    const char* name = names.c_str() + pos;
    const std::size_t nameLength = std::strlen(name);
    pos += nameLength + 1;
    if (nameLength == 0) continue;
    Error error;
    ssize_t size = entry.GetXattr(name, nullptr, 0);
    if (size < 0) {
      MapErrnoError(error, Common::kErrorFileRead, MessageId::FileReadError, path.c_str(), name,
                    kSource.At("GetXattr", 152));
      return error;
    }
    std::unique_ptr<raw_data> buffer(writer->AllocateBuffer(11 + nameLength + static_cast<std::uint64_t>(size)));
    if (!buffer) return Common::Detail::OutOfMemoryError();
    std::uint8_t* bytes = buffer->Bytes();
    if (size > 0) size = entry.GetXattr(name, bytes + 11 + nameLength, static_cast<std::size_t>(size));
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

// The entry's file, lent to the common backup for its contents: the backup deletes what it
// is given, and the file itself stays open for the attributes and flags read after.
class lent_file final : public si_file {
 public:
  using si_file::Read;
  explicit lent_file(posix_file& file) noexcept : file_(file) {}
  void Read(void* buffer, std::uint64_t size, std::uint64_t& count) override {
    file_.Read(buffer, size, count);
    TakeError();
  }
  std::uint64_t Rewind() override {
    const std::uint64_t position = file_.Rewind();
    TakeError();
    return position;
  }
  std::uint64_t Size() override {
    const std::uint64_t size = file_.Size();
    TakeError();
    return size;
  }

 private:
  void TakeError() {
    if (file_.HasPendingError()) SetPendingError(file_.TakePendingError());
  }
  posix_file& file_;
};

// The directory a backup reads from. It keeps the lstat data of the entry the backup
// classified and opens that entry once: without following a link, without opening a device
// or waiting on a FIFO, and only when the object opened is the one lstat saw (device,
// inode, kind); anything else is a failed open, as for an entry that vanished. Contents,
// extended attributes and flags are all read from that one descriptor.
class backup_source_dir final : public posix_dir {
 public:
  explicit backup_source_dir(const posix_dir& dir) : posix_dir(dir.NativePath()) {}
  using posix_dir::GetIterator;
  using posix_dir::OpenI;

  i_dir::iterator* GetIterator(const file_identifier* id) override {
    auto* ident = dynamic_cast<const the_identifier*>(id);
    path_ = WithSlash(NativePath()) + (ident != nullptr && ident->GetNative() != nullptr ? ident->GetNative() : "");
    return Classify(posix_dir::GetIterator(id));
  }
  i_dir::iterator* GetSelfIterator() override {
    path_ = NativePath();
    return Classify(posix_dir::GetSelfIterator());
  }

  // Lends the classified entry, a regular file, for its contents.
  si_file* OpenI(i_dir::iterator*, std::uint8_t lockMode) override {
    if (!OpenEntry(lockMode)) return nullptr;
    if (file_ == nullptr) {
      SetPendingError(OpenError());
      return nullptr;
    }
    si_file* lent = new (std::nothrow) lent_file(*file_);
    if (lent == nullptr) SetPendingError(Common::Detail::OutOfMemoryError());
    return lent;
  }

  // The descriptor of the classified entry, opened on first use; null with the pending
  // error set.
  const EntryDescriptor* Entry() { return OpenEntry(kFileLockNone) ? &entry_ : nullptr; }
  const std::string& EntryPath() const noexcept { return path_; }
  mode_t Type() const noexcept { return seen_.st_mode & S_IFMT; }

 private:
  i_dir::iterator* Classify(i_dir::iterator* it) {
    auto* classified = dynamic_cast<stat_iterator*>(it);
    const struct stat* seen = classified != nullptr ? classified->LstatData() : nullptr;
    classified_ = seen != nullptr;
    if (classified_) seen_ = *seen;
    return it;
  }

  Error OpenError() const {
    return MakePathError(Common::kErrorFileOpen, MessageId::FileOpenError, path_.c_str(), nullptr,
                         kSource.At("OpenEntry", 130));
  }

  bool OpenEntry(std::uint8_t lockMode) {
    if (entry_.Valid()) return true;
    if (!classified_) {
      SetPendingError(OpenError());
      return false;
    }
    Swap(path_, SwapPoint::kBackupBeforeOpen);
    EntryDescriptor entry;
    if (S_ISREG(seen_.st_mode)) {
      file_.reset(Open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, lockMode, 0));
      if (file_ == nullptr) return false;
      entry = EntryDescriptor::Borrow(file_->Descriptor());
    } else {
      entry = EntryDescriptor::Open(path_.c_str(), seen_.st_mode);
      if (!entry.Valid()) {
        Error error;
        MapErrnoError(error, Common::kErrorFileOpen, MessageId::FileOpenError, path_.c_str(), nullptr,
                      kSource.At("OpenEntry", 128));
        SetPendingError(error);
        return false;
      }
    }
    struct stat opened {};
    bool same = entry.Stat(opened) == 0 && SameObject(opened, seen_);
    if (same && file_ != nullptr) {
      // A regular file is read as before, in blocking mode.
      const int flags = ::fcntl(entry.Fd(), F_GETFL);
      same = flags != -1 && ::fcntl(entry.Fd(), F_SETFL, flags & ~O_NONBLOCK) != -1;
    }
    if (!same) {
      entry = EntryDescriptor();
      file_.reset();
      SetPendingError(OpenError());
      return false;
    }
    entry_ = std::move(entry);
    return true;
  }

  std::string path_;
  struct stat seen_ {};
  bool classified_ = false;
  std::unique_ptr<posix_file> file_;  // a regular file's, which entry_ borrows
  EntryDescriptor entry_;
};

// Chunks 7 and 8, from the entry's descriptor.
Error PosixChunks(backup_source_dir& source, const backup_stream& stream) {
  const EntryDescriptor* entry = source.Entry();
  if (entry == nullptr) return source.TakePendingError();
  {
    std::unique_ptr<BackupChunkWriter> writer(stream.sink->CreateChunk(kChunkExtAttribs));
    if (!writer) return stream.sink->TakePendingError();
    Error error = BackupXattrs(writer.get(), *entry, source.EntryPath());
    if (error.Failed()) return error;
  }
  std::uint32_t flags = 0;
  if ((S_ISREG(source.Type()) || S_ISDIR(source.Type())) && entry->GetFlags(flags) == 0 && flags != 0) {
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
  return Common::SuccessError();
}

// ---- restore -------------------------------------------------------------------------------

// The folder of the entry a restore makes, reached through a descriptor of the folder taken
// once ("/proc/self/fd/N"), so that the entry is looked up below that descriptor.
//
// It serves that one entry. Create makes only a new regular file, never through a link;
// CreateDir takes an existing folder, but nothing else, as the folder restored. Each
// creation then holds the entry by a descriptor: the new file's own, the folder opened
// O_DIRECTORY|O_NOFOLLOW, or a path-only one for a node or link, checked to be the node
// just made. The owner, mode and times that the restore sets by name go through that
// descriptor, as do the extended attributes and flags: nothing is set on whatever stands
// under the name by then.
class restore_root_dir final : public posix_dir {
 public:
  restore_root_dir(std::string path, std::string shownPath) noexcept
      : posix_dir(std::move(path)), shownPath_(std::move(shownPath)) {}

  // The entry made, null before.
  const EntryDescriptor* Entry() const noexcept { return entry_.Valid() ? &entry_ : nullptr; }

  std::string ShownPath(const char16_t* name) const {
    std::string encoded = EncodeNativePath(name != nullptr ? name : u"");
    return encoded.empty() ? shownPath_ : WithSlash(shownPath_) + encoded;
  }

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
      if (!Hold(EntryDescriptor::Borrow(file->Descriptor()), S_IFREG, shown)) {
        delete file;
        return nullptr;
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

  // Only a folder counts as the folder restored: the owner and mode set later would
  // otherwise go to what stands under the name, and through a hard link to a file
  // anywhere.
  void CreateDir(const char16_t* name, const file_access_rights* rights) override {
    posix_dir::CreateDir(name, rights);
    if (HasPendingError() && GetPendingError().GetCode() != Common::kErrorFileExists) return;
    const std::string shown = ShownPath(name);
    EntryDescriptor folder = EntryDescriptor::Open(EntryPath(name).c_str(), S_IFDIR);
    if (!folder.Valid()) {
      if (errno == ENOTDIR || errno == ELOOP) return Refuse(shown, kSource.At("CreateDir", 943));
      Error error;
      MapErrnoError(error, Common::kErrorFileCreate, MessageId::FileCreateError, shown.c_str(), nullptr,
                    kSource.At("CreateDir", 945));
      return SetPendingError(error);
    }
    Hold(std::move(folder), S_IFDIR, shown);
  }

  void CreateDeviceNode(const char16_t* name, std::uint32_t kind, std::uint32_t mode, std::uint32_t major,
                        std::uint32_t minor) override {
    posix_dir::CreateDeviceNode(name, kind, mode, major, minor);
    if (HasPendingError()) return;
    const mode_t types[] = {S_IFREG, S_IFCHR, S_IFBLK, S_IFIFO, S_IFSOCK};
    HoldNode(name, types[kind]);
  }

  void CreateSymLink(const char16_t* name, const char16_t* target) override {
    posix_dir::CreateSymLink(name, target);
    if (!HasPendingError()) HoldNode(name, S_IFLNK);
  }

  // The entry made, as long as it still stands under the name: whatever was put there
  // instead is left alone.
  void Remove(const char16_t* name) override {
    struct stat st {};
    if (made_ && (::lstat(EntryPath(name).c_str(), &st) != 0 || !SameObject(st, madeStat_)))
      return SetPendingError(MakePathError(Common::kErrorFileDelete, MessageId::FileDeleteError,
                                           ShownPath(name).c_str(), nullptr, kSource.At("Remove", 907)));
    posix_dir::Remove(name);
  }

  void SetUnixOwner(const char16_t* name, std::uint32_t user, std::uint32_t group) override {
    if (!HasEntry(name, kSource.At("SetUnixOwner", 1316))) return;
    if (entry_.SetOwner(user, group) != 0) return Fail(Common::kErrorAccessDenied, name, kSource.At("SetUnixOwner", 1318));
    SetPendingError(Common::SuccessError());
  }

  // A symbolic link has no mode of its own to set.
  void SetUnixPermissions(const char16_t* name, std::uint32_t mode) override {
    if (!HasEntry(name, kSource.At("SetUnixPermissions", 1332))) return;
    if (entry_.SetMode(static_cast<mode_t>(mode)) != 0)
      return Fail(Common::kErrorAccessDenied, name, kSource.At("SetUnixPermissions", 1342));
    SetPendingError(Common::SuccessError());
  }

  // "STME" of the entry through its descriptor; a symbolic link's times are left alone.
  void IOCTL(file_request* request) override {
    if (request->code != kRequestSetEntryTimes) return posix_dir::IOCTL(request);
    auto* r = static_cast<dir_times_request*>(request);
    if (!HasEntry(r->name, kSource.At("IOCTL", 1510))) return;
    if (entry_.SetTimes(TimesOf(r->accessTime, r->modifyTime).data()) != 0) return Fail(Common::kErrorFileWrite, r->name, kSource.At("IOCTL", 1514));
    SetPendingError(Common::SuccessError());
  }

  // The file flags of the entry made; a node or link has none (0x4000E).
  Error SetFileFlags(std::uint32_t flags, const char16_t* name) {
    if (entry_.SetFlags(flags) == 0) return Common::SuccessError();
    Error error;
    MapErrnoError(error, Common::kErrorFileWrite, MessageId::FileWriteError, ShownPath(name).c_str(), nullptr,
                  kSource.At("SetFileFlags", 507));
    return error;
  }

 private:
  rio_file* RefuseNonRegular(const std::string& shown) {
    Refuse(shown, kSource.At("Create", 386));
    return nullptr;
  }
  void Refuse(const std::string& shown, Common::ErrorLocation location) {
    SetPendingError(
        MakePathError(Common::kErrorFileCreate, MessageId::FileCreateError, shown.c_str(), nullptr, location));
  }
  void Fail(Common::ErrorCode code, const char16_t* name, Common::ErrorLocation location) {
    Error error;
    MapErrnoError(error, code, code == Common::kErrorAccessDenied ? MessageId::AccessDenied : MessageId::FileWriteError,
                  ShownPath(name).c_str(), nullptr, location);
    SetPendingError(error);
  }
  bool HasEntry(const char16_t* name, Common::ErrorLocation location) {
    if (entry_.Valid()) return true;
    SetPendingError(MakePathError(Common::kErrorFileOpen, MessageId::FileOpenError, ShownPath(name).c_str(), nullptr,
                                  location));
    return false;
  }

  // A node or link just made, held path-only. It must be of the kind made and have one
  // link: a hard link to a node elsewhere, put in its place meanwhile, is refused.
  void HoldNode(const char16_t* name, mode_t type) {
    const std::string shown = ShownPath(name);
    EntryDescriptor node = EntryDescriptor::OpenPathOnly(EntryPath(name).c_str());
    struct stat st {};
    if (!node.Valid() || node.Stat(st) != 0 || st.st_nlink != 1) return Refuse(shown, kSource.At("CreateNode", 1419));
    Hold(std::move(node), type, shown);
  }

  // Keeps the descriptor of the entry made, once fstat shows the kind expected.
  bool Hold(EntryDescriptor entry, mode_t type, const std::string& shown) {
    struct stat st {};
    if (entry.Stat(st) != 0 || (st.st_mode & S_IFMT) != type) {
      Refuse(shown, kSource.At(type == S_IFREG ? "Create" : "CreateNode", 386));
      return false;
    }
    entry_ = std::move(entry);
    madeStat_ = st;
    made_ = true;
    SetPendingError(Common::SuccessError());
    Swap(shown, SwapPoint::kRestoreAfterCreate);
    return true;
  }

  std::string shownPath_;
  EntryDescriptor entry_;  // a regular file's is borrowed from the file the restore writes
  struct stat madeStat_ {};
  bool made_ = false;
};

// The folder and the name of the entry a restore makes: the directory's own entry, when
// the request names none, is the last component of its path in the folder above.
struct RestoreEntryPlace {
  std::string folder;
  std::string name;  // native, a single component; empty when there is none
};

RestoreEntryPlace PlaceOf(const std::string& path, const char16_t* name) {
  RestoreEntryPlace place;
  if (name != nullptr) {
    place.folder = path;
    place.name = EncodeNativePath(name);
  } else {
    std::string own = path;
    while (own.size() > 1 && own.back() == '/') own.pop_back();
    const std::size_t slash = own.rfind('/');
    if (slash == std::string::npos) {
      place.folder = ".";
      place.name = own;
    } else {
      place.folder = slash == 0 ? "/" : own.substr(0, slash);
      place.name = own.substr(slash + 1);
    }
  }
  if (place.name == "." || place.name == ".." || place.name.find('/') != std::string::npos) place.name.clear();
  return place;
}

// Holds the descriptor of the restore's folder and the directory over it; a base of the
// processor so that it outlives the processor's own cleanup.
class RestoreRoot {
 protected:
  RestoreRoot(posix_dir& dir, const char16_t* name) {
    const RestoreEntryPlace place = PlaceOf(dir.NativePath(), name);
    if (place.name.empty()) {
      // A name that is not one entry, or a directory whose path ends in none.
      openError_ = MakePathError(Common::kErrorFileCreate, MessageId::FileCreateError, dir.NativePath().c_str(),
                                 nullptr, kSource.At("RestoreEntry", 440));
      root_ = std::make_unique<restore_root_dir>(place.folder, place.folder);
      return;
    }
    entryName_ = name != nullptr ? String(name) : DecodeNativePath(place.name.c_str());
    fd_ = ::open(place.folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      MapErrnoError(openError_, Common::kErrorFileOpen, MessageId::FileOpenError, place.folder.c_str(), nullptr,
                    kSource.At("PosixRestoreChunkProcessor", 410));
      root_ = std::make_unique<restore_root_dir>(place.folder, place.folder);
      return;
    }
    char proc[32];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd_);
    root_ = std::make_unique<restore_root_dir>(proc, place.folder);
  }
  ~RestoreRoot() {
    root_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  int fd_ = -1;
  std::unique_ptr<restore_root_dir> root_;
  String entryName_;  // the entry's name in its folder
  Error openError_;
};

class PosixRestoreChunkProcessor final : private RestoreRoot, public RestoreHelpers::CommonRestoreChunkProcessor {
 public:
  PosixRestoreChunkProcessor(posix_dir& dir, const char16_t* name)
      : RestoreRoot(dir, name), CommonRestoreChunkProcessor(root_.get(), entryName_.c_str()) {
    const char16_t* dirPath = dir.GetDirPath();
    dirPath_ = dirPath != nullptr ? dirPath : u"";
    if (name != nullptr) name_ = name;
    shownPath_ = dir.NativePath();
    if (name != nullptr) shownPath_ = WithSlash(shownPath_) + EncodeNativePath(name);
  }

  const Error& OpenError() const noexcept { return openError_; }

  Common::Error ProcessChunk(std::uint8_t kind, i_file*& reader, const restore_stream& stream) override {
    if (dirPath_.empty())
      return Error(Common::kErrorFileRead, MessageId::FileReadError, kSource.At("ProcessChunk", 426));
    Error result = CommonRestoreChunkProcessor::ProcessChunk(kind, reader, stream);
    if (result.Failed()) return result;
    if (kind == kChunkExtAttribs) return Record(RestoreXattrs(reader));
    if (kind == kChunkFileFlags) {
      std::uint8_t word[4];
      reader->Read(word, 4);
      if (reader->HasPendingError()) return Record(reader->TakePendingError());
      flags_ = Get32(word);
      hasFlags_ = true;
    }
    return result;
  }

 protected:
  String EntryPathForQuestion() override { return dirPath_ + name_; }

  // Extended attributes that came before the entry go to it now.
  Error EntryCreated() override {
    for (const auto& [name, value] : held_) {
      Error error = SetXattr(name.c_str(), value);
      if (error.Failed()) return error;
    }
    held_.clear();
    return Common::SuccessError();
  }

  // The flags come last: they may forbid any later change.
  Error FinishEntry() override {
    if (!hasFlags_ || root_->Entry() == nullptr) return Common::SuccessError();
    return root_->SetFileFlags(flags_, Target().name);
  }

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
      name.pop_back();
      std::string value(static_cast<std::size_t>(valueLength), '\0');
      if (valueLength > 0) reader->Read(value.data(), valueLength);
      if (reader->HasPendingError()) return reader->TakePendingError();
      if (Target().kind == -1) {
        // Nothing exists yet: the attribute waits for the entry, never set by name on
        // whatever stands there.
        heldBytes_ += name.size() + value.size();
        if (heldBytes_ > kHeldXattrMax)
          return Error(Common::kErrorFileCorrupted, MessageId::FileCorrupted, kSource.At("ProcessChunk", 470));
        held_.emplace_back(std::move(name), std::move(value));
        continue;
      }
      Error error = SetXattr(name.c_str(), value);
      if (error.Failed()) return error;
    }
  }

  Error SetXattr(const char* name, const std::string& value) {
    const EntryDescriptor* entry = root_->Entry();
    PosixBackup::Detail::SetXattrFunction set = g_setXattr.load();
    int result = -1;
    if (entry == nullptr)
      errno = ENOENT;
    else if (set != nullptr)
      result = set(entry->Fd(), name, value.data(), value.size(), 0);
    else
      result = entry->SetXattr(name, value.data(), value.size(), 0);
    if (result == 0) return Common::SuccessError();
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
  std::string shownPath_;
  std::vector<std::pair<std::string, std::string>> held_;
  std::uint64_t heldBytes_ = 0;
  std::uint32_t flags_ = 0;
  bool hasFlags_ = false;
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
void SetSwapHookForTest(SwapHook hook) noexcept { g_swap.store(hook); }
}  // namespace PosixBackup::Detail

namespace {

// Backs up the entry (null: the directory itself).
Error PosixBackupEntry(posix_dir& dir, const file_identifier* entry, const backup_stream& stream) {
  backup_source_dir source(dir);
  Error result = CommonBackupFile(&source, entry, stream);
  if (result.Failed()) return result;
  Swap(source.EntryPath(), SwapPoint::kBackupAfterContents);
  try {
    return PosixChunks(source, stream);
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
