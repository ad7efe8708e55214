// Defaults of the directory interfaces and the directory helpers.
#include "core/file/dir.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/include/file/requests.h"

namespace {

constexpr Common::SourceFile kHeaderSource{"../../core/include/file/dir", 0xf22447445b0f1da2ULL};
constexpr Common::SourceFile kSource{"core/file/dir", 0x73f112911ec4a4dfULL};

// The failing defaults replace an earlier pending error.
void SetUnsupported(file_object& object, Common::ErrorLocation location) {
  // Every failing default goes through here with its own location, which the tests read back as
  // the function name and location id.
  object.SetPendingError(Common::Error(Common::kErrorNotSupported, Common::MessageId::NotSupported, location));
}

}  // namespace

// ---- i_dir -------------------------------------------------------------------------

i_dir::~i_dir() = default;

// The base makes no copy; rio_dir overrides this by reopening ".".
i_dir* i_dir::Clone() { return nullptr; }

i_dir* i_dir::OpenSpecialDir(std::uint32_t) {
  SetUnsupported(*this, kHeaderSource.At("OpenSpecialDir", 172));
  return nullptr;
}

const char16_t* i_dir::GetDirPath() { return nullptr; }

void i_dir::GetDriveSize(std::uint64_t& total, std::uint64_t& free, std::uint64_t& available) {
  // All three sizes are zeroed before the error is set, so a caller that ignores the error reads
  // zeros, not stale values.
  total = free = available = 0;
  SetUnsupported(*this, kSource.At("GetDriveSize", 27));
}

void i_dir::GetVolumeLabel(char16_t* buffer, std::size_t capacity) {
  // With capacity 0 nothing is written, not even the terminating 0; otherwise the label comes back
  // empty.
  if (capacity != 0) buffer[0] = 0;
  SetUnsupported(*this, kSource.At("GetVolumeLabel", 35));
}

bool i_dir::IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

char16_t i_dir::GetSeparator() { return u'\\'; }

void i_dir::IOCTL(file_request*) { SetUnsupported(*this, kHeaderSource.At("IOCTL", 188)); }

void i_dir::EnableNotification(notification_callback*) {
  SetUnsupported(*this, kHeaderSource.At("EnableNotification", 190));
}

// Quietly does nothing and sets no error, unlike EnableNotification.
void i_dir::RearmNotification() {}

std::pair<i_dir*, file_identifier*> i_dir::ResolveSymLinks(const file_identifier* id) {
  // Nothing is resolved: the result is a new object for this directory and a clone of the
  // identifier, both owned by the caller.
  i_dir* dir = OpenDir(u".");
  // With an error pending or no identifier, the opened directory comes back alone and the pending
  // error is left for the caller.
  if (HasPendingError() || id == nullptr) return {dir, nullptr};
  file_identifier* clone = id->Clone();
  if (clone == nullptr) {
    // The opened directory is deleted so that no half result is returned; the out-of-memory error
    // replaces anything OpenDir left pending.
    delete dir;
    SetPendingError(Common::Error(Common::kErrorNoMemory, Common::MessageId::OutOfMemory,
                                  kSource.At("ResolveSymLinks", 49)));
    return {nullptr, nullptr};
  }
  return {dir, clone};
}

// ---- i_dir::iterator ---------------------------------------------------------------

i_dir::iterator::~iterator() = default;
// Falls back to the logical size when no allocated size is known.
std::uint64_t i_dir::iterator::GetAllocatedSize() { return GetSize(); }
std::int64_t i_dir::iterator::GetModifyTime() { return 0; }
std::int64_t i_dir::iterator::GetChangeTime() { return 0; }
std::int64_t i_dir::iterator::GetCreationTime() { return 0; }
std::int64_t i_dir::iterator::GetAccessTime() { return 0; }
std::uint32_t i_dir::iterator::GetDOSAttributes() { return 0xFFFFFFFFu; }
std::uint32_t i_dir::iterator::GetUnixMode() { return 0xFFFFFFFFu; }
bool i_dir::iterator::IsHidden() { return false; }
std::uint32_t i_dir::iterator::GetUnixOwner() { return 0xFFFFFFFFu; }
std::uint32_t i_dir::iterator::GetUnixGroup() { return 0xFFFFFFFFu; }
std::uint32_t i_dir::iterator::GetLinkCount() { return 1; }
std::uint32_t i_dir::iterator::GetDeviceMajor() { return 0; }
std::uint32_t i_dir::iterator::GetDeviceMinor() { return 0; }
std::uint64_t i_dir::iterator::GetFileId() { return 0; }
const char16_t* i_dir::iterator::ReadSymLink() { return nullptr; }

// ---- si_dir, ri_dir ----------------------------------------------------------------

i_dir* si_dir::OpenSpecialDir(std::uint32_t) {
  SetUnsupported(*this, kHeaderSource.At("OpenSpecialDir", 270));
  return nullptr;
}

i_dir* ri_dir::OpenSpecialDir(std::uint32_t) {
  SetUnsupported(*this, kHeaderSource.At("OpenSpecialDir", 284));
  return nullptr;
}

// ---- o_dir -------------------------------------------------------------------------

o_dir::~o_dir() = default;

void o_dir::CreateHardLink(const char16_t*, const char16_t*) {
  SetUnsupported(*this, kHeaderSource.At("CreateHardLink", 212));
}
void o_dir::CreateSymLink(const char16_t*, const char16_t*) {
  SetUnsupported(*this, kHeaderSource.At("CreateSymLink", 217));
}
void o_dir::SetAccessRights(const char16_t*, const file_access_rights*) {
  SetUnsupported(*this, kHeaderSource.At("SetAccessRights", 223));
}
void o_dir::SetDOSAttributes(const char16_t*, std::uint32_t) {
  SetUnsupported(*this, kHeaderSource.At("SetDOSAttributes", 226));
}
void o_dir::SetUnixPermissions(const char16_t*, std::uint32_t) {
  SetUnsupported(*this, kHeaderSource.At("SetUnixPermissions", 229));
}
void o_dir::SetUnixOwner(const char16_t*, std::uint32_t, std::uint32_t) {
  SetUnsupported(*this, kHeaderSource.At("SetUnixOwner", 232));
}
void o_dir::CreateDeviceNode(const char16_t*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  SetUnsupported(*this, kHeaderSource.At("CreateDeviceNode", 237));
}
void o_dir::IOCTL(file_request*) { SetUnsupported(*this, kHeaderSource.At("IOCTL", 238)); }

// ---- rio_dir -----------------------------------------------------------------------

rio_dir::~rio_dir() = default;

// Reopening "." yields a new object for the same directory, owned by the caller.
i_dir* rio_dir::Clone() { return OpenDir(u"."); }

i_dir* rio_dir::OpenSpecialDir(std::uint32_t) {
  SetUnsupported(*this, kHeaderSource.At("OpenSpecialDir", 328));
  return nullptr;
}

// Uses the same header location as i_dir::IOCTL, so both report the same location id.
void rio_dir::IOCTL(file_request*) { SetUnsupported(*this, kHeaderSource.At("IOCTL", 188)); }

// ---- file_identifier, notification_callback ----------------------------------------

file_identifier::~file_identifier() = default;
notification_callback::~notification_callback() = default;

// ---- the_identifier ----------------------------------------------------------------

// One heap block: this header, the UTF-16 name with its 0, then the native bytes.
struct the_identifier::Block {
  // Counts the the_identifier objects sharing this block; the last one to go frees it.
  std::atomic<std::uint64_t> refs;
  const char* native;  // null when there are none
  std::size_t nativeLength;

  // The name starts right after the header, where Create writes it together with its terminating
  // 0.
  const char16_t* Name() const { return reinterpret_cast<const char16_t*>(this + 1); }
};

namespace {

// The block that every empty identifier shares; never counted, never freed.
struct EmptyBlock {
  // refs is never changed: Create, Clone and the destructor all skip counting for this block.
  the_identifier::Block header{{1}, nullptr, 0};
  // This single 0 follows the header, which is where Name() reads.
  char16_t name[1] = {0};
};
EmptyBlock g_emptyBlock;

bool IsEmptyBlock(const the_identifier::Block* block) { return block == &g_emptyBlock.header; }

}  // namespace

the_identifier* the_identifier::Create(const char16_t* name, const char* native, std::size_t nativeLength) noexcept {
  std::size_t units = 0;
  if (name != nullptr)
    while (name[units] != 0) ++units;
  // A null pointer forces the length to 0, so Create(u"", "x", 0) and Create(nullptr, nullptr, 0)
  // both get the shared empty block.
  if (native == nullptr) nativeLength = 0;
  Block* block = &g_emptyBlock.header;
  if (units != 0 || nativeLength != 0) {
    // For name "name" (4 units) and 5 native bytes: nameBytes = (4+1)*2 = 10, so the allocation is
    // sizeof(Block) + 10 + 5.
    std::size_t nameBytes = (units + 1) * sizeof(char16_t);
    void* mem = std::malloc(sizeof(Block) + nameBytes + nativeLength);
    if (mem == nullptr) return nullptr;
    // The block starts with one reference, which the identifier made below holds.
    block = new (mem) Block{{1}, nullptr, nativeLength};
    char* bytes = reinterpret_cast<char*>(block + 1);
    if (units != 0) std::memcpy(bytes, name, units * sizeof(char16_t));
    // The terminating 0 is written separately because the caller's own 0 is not copied.
    std::memset(bytes + units * sizeof(char16_t), 0, sizeof(char16_t));
    if (nativeLength != 0) {
      std::memcpy(bytes + nameBytes, native, nativeLength);
      // native is set only when bytes exist, so GetNative returns null for an identifier that has
      // only a name.
      block->native = bytes + nameBytes;
    }
  }
  the_identifier* id = new (std::nothrow) the_identifier(block);
  // A block just allocated has no other owner, so it is destroyed here; the shared empty block is
  // left alone.
  if (id == nullptr && !IsEmptyBlock(block)) {
    block->~Block();
    std::free(block);
  }
  return id;
}

the_identifier::~the_identifier() {
  if (IsEmptyBlock(block_)) return;
  // fetch_sub returns the count before the decrement, so 1 means this was the last holder; acq_rel
  // orders the other holders' reads before the free.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    std::free(block_);
  }
}

file_identifier* the_identifier::Clone() const {
  the_identifier* id = new (std::nothrow) the_identifier(block_);
  // The count is raised only after the new object exists, so a failed allocation returns null and
  // changes nothing.
  if (id != nullptr && !IsEmptyBlock(block_)) block_->refs.fetch_add(1, std::memory_order_relaxed);
  return id;
}

const char16_t* the_identifier::GetName() const noexcept { return block_->Name(); }
const char* the_identifier::GetNative() const noexcept { return block_->native; }
std::size_t the_identifier::GetNativeLength() const noexcept { return block_->nativeLength; }

// ---- helpers -----------------------------------------------------------------------

bool ErrorChainHasCode(const Common::Error& error, Common::ErrorCode code) noexcept {
  // Walks from the head through each reason in turn.
  for (const Common::ErrorNode* node = error.GetHead(); node != nullptr; node = node->reason)
    if (node->code == code) return true;
  return false;
}

namespace {

// Success, or "already exists" anywhere in the chain.
bool CreatedOrExists(const Common::Error& error) {
  return !error.Failed() || ErrorChainHasCode(error, Common::kErrorFileExists);
}

Common::Error CreateSelf(rio_dir* dir) {
  // CreateDir(".") asks the object to create the directory it stands for; taking the error leaves
  // nothing pending for the next call.
  dir->CreateDir(u".", nullptr);
  return dir->TakePendingError();
}

}  // namespace

Common::Error CreateDirRecursive(rio_dir* dir) {
  // An existing directory returns at once, without opening a parent or creating anything.
  if (i_dir::iterator* self = dir->GetSelfIterator()) {
    delete self;
    return Common::SuccessError();
  }
  // The failed look-up left its error pending; a directory does nothing while one is
  // pending, so it is dropped before the parent is opened.
  dir->TakePendingError();
  // The parent is opened before the first attempt so it is ready if that attempt fails; if it is
  // null, the loop never runs and the attempt's error is returned.
  rio_dir* parent = dir->OpenDir(u"..");
  Common::Error last = CreateSelf(dir);
  if (CreatedOrExists(last)) {
    delete parent;
    return Common::SuccessError();
  }

  // Ancestors still to be created, each the parent of the one before; the caller's
  // directory comes before all of them.
  std::vector<rio_dir*> pending;
  bool created = false;
  while (parent != nullptr) {
    // The climb continues only while the new object contains the one below it. At a root whose
    // ".." is itself, or on a directory that answers 2, it stops.
    if (parent->CompareDir(pending.empty() ? dir : pending.back()) != 1) break;
    Common::Error error = CreateSelf(parent);
    if (CreatedOrExists(error)) {
      // pending holds ancestors innermost first, so the reverse walk creates them outermost inward
      // and stops at the first failure. For /a/b/c/d with only /a present, /a/b is made here, then
      // /a/b/c and /a/b/c/d.
      for (auto it = pending.rbegin(); it != pending.rend() && CreatedOrExists(error); ++it) error = CreateSelf(*it);
      if (CreatedOrExists(error)) error = CreateSelf(dir);
      last = error;
      // Success requires the caller's own directory to be made or present; a failure further down
      // leaves created false and that failure in last.
      created = CreatedOrExists(error);
      break;
    }
    // last always holds the latest creation failure, so it is the result when no ancestor can be
    // created.
    last = error;
    try {
      pending.push_back(parent);
    } catch (const std::bad_alloc&) {
      // No room to remember the directory: give up with the out-of-memory error.
      delete parent;
      parent = nullptr;
      last = Common::Detail::OutOfMemoryError();
      break;
    }
    // A failed open returns null and ends the climb; its error stays on the object in pending,
    // which is deleted below without being read.
    parent = parent->OpenDir(u"..");
  }
  // parent is still held after a break on containment or success, and null otherwise; the caller's
  // dir is never deleted here.
  delete parent;
  for (rio_dir* ancestor : pending) delete ancestor;
  return created ? Common::SuccessError() : last;
}

Common::Error GetFileFlags(i_dir* dir, const char16_t* name, std::uint32_t& flags) {
  // No lock is taken, because the file is opened only to send the flags request.
  si_file* file = dir->OpenI(name, kFileLockNone);
  if (file == nullptr) return dir->TakePendingError();
  file_flags_request request;
  request.code = kRequestGetFlags;
  // Cleared first so that a handler which answers without writing flags yields 0.
  request.flags = 0;
  file->IOCTL(&request);
  // Copied whether or not the request failed; the error is taken from the file before the file is
  // deleted.
  flags = request.flags;
  Common::Error error = file->TakePendingError();
  delete file;
  return error;
}
