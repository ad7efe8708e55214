// The resource archive and the wrapper through which its members are handed out. The
// wrapper reaches a member only through the narrow operations below, which report
// success as a flag and a failure only in flattened form; the wrapper rebuilds it, so the
// caller sees the member's error unchanged.
#include "core/common/zipopen.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "core/common/language.h"
#include "core/common/messages.h"
#include "core/common/module_path.h"
#include "core/file/unix/posixsp.h"
#include "core/file/zipfile.h"

namespace Common {

namespace {

constexpr SourceFile kSource{"core/common/zipopen", 0x69d109cab3e2ba4aULL};

// ---- The narrow member operations ----

bool ResourceHandleRead(si_file* member, void* buffer, std::uint64_t size, std::uint32_t& count) {
  count = 0;
  if (member == nullptr || member->HasPendingError()) return false;
  // A request above 32 bits is clamped: truncating it could ask for 0 bytes.
  std::uint64_t got = 0;
  member->Read(buffer, std::min<std::uint64_t>(size, 0xFFFFFFFFu), got);
  count = static_cast<std::uint32_t>(got);
  return !member->HasPendingError();
}

bool ResourceHandleSize(si_file* member, std::uint64_t& size) {
  if (member == nullptr || member->HasPendingError()) return false;
  size = member->Size();
  return !member->HasPendingError();
}

bool ResourceHandleRewind(si_file* member) {
  if (member == nullptr || member->HasPendingError()) return false;
  member->Rewind();
  return !member->HasPendingError();
}

// The member's pending error flattened (freed with delete[]), the member left without
// one; null for no member or when flattening runs out of memory.
std::uint8_t* ResourceHandleTakeError(si_file* member, std::uint32_t& length) {
  length = 0;
  if (member == nullptr) return nullptr;
  Error error = member->TakePendingError();
  try {
    return SerializeError(error, length);
  } catch (const std::bad_alloc&) {
    length = 0;
    return nullptr;
  }
}

void ResourceHandleClose(si_file* member) { delete member; }

void ResourceDirClose(i_dir* dir) { delete dir; }

class SIFileWrapper final : public si_file {
 public:
  using i_file::Read;

  explicit SIFileWrapper(si_file* member) noexcept : member_(member) {}

  void Read(void* buffer, std::uint64_t size, std::uint64_t& count) override {
    count = 0;
    if (HasPendingError()) return;
    std::uint32_t got = 0;
    bool ok = ResourceHandleRead(member_, buffer, size, got);
    count = got;
    if (!ok) Translate(kErrorFileRead, kSource.At("Read", 74));
  }

  ~SIFileWrapper() override { ResourceHandleClose(member_); }

  std::uint64_t Rewind() override {
    if (HasPendingError()) return 0;
    if (!ResourceHandleRewind(member_)) Translate(kErrorFileSeek, kSource.At("Rewind", 59));
    return 0;
  }

  std::uint64_t Size() override {
    if (HasPendingError()) return 0;
    std::uint64_t size = 0;
    if (!ResourceHandleSize(member_, size)) Translate(kErrorFileRead, kSource.At("Size", 66));
    return size;
  }

 private:
  // The member's error rebuilt from its flattened form, else the wrapper's own.
  void Translate(ErrorCode code, ErrorLocation location) {
    Error own(code, FileErrorMessage(code), location);
    std::uint32_t length = 0;
    std::uint8_t* flat = ResourceHandleTakeError(member_, length);
    if (flat != nullptr) {
      Error rebuilt = DeserializeError(flat, length);
      delete[] flat;
      if (rebuilt.Failed()) {
        SetPendingError(rebuilt);
        return;
      }
    }
    SetPendingError(own);
  }

  si_file* member_;
};

// ---- Opening ----

std::atomic<i_dir*> g_archive{nullptr};

// A lookup in the shared archive keeps its state (the pending error, the iterator it
// starts) in the archive's directory object: one lookup at a time. Members, once open,
// are read concurrently; the archive locks its file for them.
std::mutex g_lookupMutex;

si_file* LookUp(i_dir* archive, const char* name) {
  std::lock_guard<std::mutex> lock(g_lookupMutex);
  return OpenLocalizedFile(archive, name, nullptr);
}

void CloseArchiveAtExit() { ResourceDirClose(g_archive.exchange(nullptr)); }

}  // namespace

namespace Detail {

String ResourceSideFileName(const String& executable) {
  String name = executable;
  std::size_t slash = name.rfind(u'/');
  std::size_t dot = name.rfind(u'.');
  if (dot != String::npos && dot != 0 && (slash == String::npos || dot > slash)) name.erase(dot);
  return name + u".dat";
}

i_dir* OpenResourceArchive(const char16_t* executable) {
  if (executable == nullptr) {
    (void)GetMessageText(MessageId::FileOpenError);
    return nullptr;
  }
  // A relative path is taken from the current directory, an absolute one as it is.
  posix_dir* current = nullptr;
  posix_dir::OpenCurrentDir(&current);
  if (current == nullptr) return nullptr;
  si_file* file = current->OpenI(ResourceSideFileName(executable).c_str(), kFileLockNone);
  if (file == nullptr) {
    current->TakePendingError();  // the directory opens nothing while a failure is pending
    file = current->OpenI(executable, kFileLockNone);
  }
  ResourceDirClose(current);
  if (file == nullptr) return nullptr;
  auto* archive = dynamic_cast<ri_file*>(file);
  if (archive == nullptr) {
    delete file;
    return nullptr;
  }
  return OpenZipArchive(archive);
}

}  // namespace Detail

i_dir* OpenResourceArchive() {
  if (i_dir* archive = g_archive.load(std::memory_order_acquire)) return archive;
  Detail::OpenResourceArchive(nullptr);
  if (i_dir* archive = g_archive.load(std::memory_order_acquire)) return archive;
  String path = GetModulePathUtf16();
  i_dir* archive = Detail::OpenResourceArchive(path.c_str());
  if (archive == nullptr) return nullptr;
  i_dir* expected = nullptr;
  if (!g_archive.compare_exchange_strong(expected, archive, std::memory_order_acq_rel)) {
    ResourceDirClose(archive);
    return expected;
  }
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(CloseArchiveAtExit); });
  return archive;
}

si_file* OpenResourceFile(const String& name) {
  string narrow(name.size(), '\0');
  std::transform(name.begin(), name.end(), narrow.begin(), [](char16_t c) { return static_cast<char>(c & 0xFF); });
  i_dir* archive = OpenResourceArchive();
  if (archive == nullptr) return nullptr;
  si_file* member = LookUp(archive, narrow.c_str());
  if (member == nullptr) return nullptr;
  auto* wrapper = new (std::nothrow) SIFileWrapper(member);
  if (wrapper == nullptr) ResourceHandleClose(member);
  return wrapper;
}

std::uint8_t* ReadResourceFile(const char* name, std::uint32_t& size) {
  i_dir* archive = OpenResourceArchive();
  if (archive == nullptr) return nullptr;
  std::unique_ptr<si_file> member(LookUp(archive, name));
  if (member == nullptr) return nullptr;
  auto length = static_cast<std::uint32_t>(member->Size());
  if (length == 0) return nullptr;
  auto* bytes = new (std::nothrow) std::uint8_t[length];
  if (bytes == nullptr) return nullptr;
  member->Read(bytes, length);
  if (member->HasPendingError()) {
    delete[] bytes;
    return nullptr;
  }
  size = length;
  return bytes;
}

}  // namespace Common
