/*
 * Builds and shares chains of error nodes behind Error. Each node holds a code, a location, its
 * text (copied inline or pointing into the message catalogue), a reason link and a table of
 * operations that decides how it is destroyed, cloned and read. Errors share chains by reference
 * count. Adding a reason changes the head in place only when this Error is its sole owner;
 * otherwise it replaces the head with a clone. When any allocation fails, a static out-of-memory
 * node is used instead. The second part flattens a chain into records and rebuilds each record as
 * one self-contained block of a rebuilt kind, with interned path and function names.
 */
#include "core/common/error.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "core/common/messages.h"
#include "core/common/mutex.h"

#ifndef BRENVIK_MODULE_NAME
#define BRENVIK_MODULE_NAME "brenvik_tape_hcl_static_lx64_1"
#endif

namespace Common {

namespace {

constexpr SourceFile kSource{"core/common/error", 0xbd28fdbd64edb7beULL};
const char kModuleProperty[] = "$module";

// DestroyErrorNode releases every node with std::free, so any allocator installed here has to
// return blocks that std::free accepts.
std::atomic<Detail::NodeAllocator> g_allocator{&std::malloc};

using Detail::CloneErrorNode;
using Detail::DestroyErrorNode;
using Detail::InitErrorNode;
using Detail::WideErrorNodeText;

bool IsModule(const char* name) { return name != nullptr && std::strcmp(name, kModuleProperty) == 0; }

// A copy of the first bytes of a node, with one reference and no reason. The copy is a
// node object of its own (a block of at least the node's type); the bytes of the kind's
// data behind the header follow it.
ErrorNode* CopyNode(const ErrorNode* node, std::size_t bytes) {
  // The block is never smaller than ErrorNode, so the header can always be constructed in it. The
  // text field is copied only when the copied bytes cover the whole header. The bytes behind the
  // header are copied unchanged, so an inline text stored as an offset from the node start stays
  // valid in the copy.
  void* mem = Detail::AllocateErrorNode(std::max(bytes, sizeof(ErrorNode)));
  if (mem == nullptr) return nullptr;
  // The copy starts with one reference and no reason. The caller attaches a reason if it needs
  // one.
  auto* copy = new (mem) ErrorNode{{1}, node->code, nullptr, node->ops, node->location, node->size,
                                   bytes >= sizeof(ErrorNode) ? node->text : 0};
  if (bytes > sizeof(ErrorNode))
    std::memcpy(static_cast<char*>(mem) + sizeof(ErrorNode), reinterpret_cast<const char*>(node) + sizeof(ErrorNode),
                bytes - sizeof(ErrorNode));
  return copy;
}

void NoText(String& out, const ErrorNode*) { out.clear(); }

void NarrowText(String& out, const ErrorNode* node) {
  out.clear();
  if (const char* t = Detail::ErrorNodeText<char>(node))
    for (; *t; ++t) out.push_back(static_cast<unsigned char>(*t));
}

void ErrnoText(String& out, const ErrorNode* node) {
  out.clear();
  // For this kind the size field holds the errno value, set by AddPosixErrorAt, not a block size.
  // The "%s" conversion widens the narrow message by the current locale. A failed conversion gives
  // n <= 0 and an empty text.
  const char* s = std::strerror(static_cast<int>(node->size));
  if (s == nullptr) return;
  wchar_t buf[512];
  int n = std::swprintf(buf, sizeof buf / sizeof buf[0], L"%s", s);
  if (n <= 0) return;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(buf[i]));
}

std::uint64_t NoNumber(const ErrorNode*, const char*) { return 0; }

// The "code" property exposes the same errno value. Every other name gives 0.
std::uint64_t ErrnoNumber(const ErrorNode* node, const char* name) {
  return name != nullptr && std::strcmp(name, "code") == 0 ? node->size : 0;
}

const char* ModuleAscii(const ErrorNode*, const char* name) { return IsModule(name) ? ModuleName() : nullptr; }
const char16_t* NoWide(const ErrorNode*, const char*) { return nullptr; }
const char* ModuleNames(const ErrorNode*) { return kModuleProperty; }
const char* ErrnoNames(const ErrorNode*) { return "code,$module"; }

ErrorNode* CloneErrno(const ErrorNode* node) { return CopyNode(node, kErrorNodeShortHeader); }

// These kinds differ only in how the text and properties are read. Each of them frees its node
// with std::free and exposes the "$module" property.
constexpr ErrorNodeOps kNoTextOps{DestroyErrorNode, CloneErrorNode, NoText, NoNumber,
                                  ModuleAscii,      NoWide,         ModuleNames};
constexpr ErrorNodeOps kNarrowOps{DestroyErrorNode, CloneErrorNode, NarrowText, NoNumber,
                                  ModuleAscii,      NoWide,         ModuleNames};
constexpr ErrorNodeOps kWideOps{DestroyErrorNode, CloneErrorNode, WideErrorNodeText, NoNumber,
                                ModuleAscii,      NoWide,         ModuleNames};
constexpr ErrorNodeOps kErrnoOps{DestroyErrorNode, CloneErrno, ErrnoText, ErrnoNumber,
                                 ModuleAscii,      NoWide,     ErrnoNames};

// The static out-of-memory node: no-text kind, never freed; its clones are ordinary
// no-text nodes.
void KeepNode(ErrorNode*) {}
// Cloning the static node yields an ordinary heap node with no-text operations, so the clone is
// freed normally. Only the static node itself keeps the do-nothing destroy.
ErrorNode* CloneOutOfMemory(const ErrorNode* node) {
  ErrorNode* copy = CloneErrorNode(node);
  if (copy) copy->ops = &kNoTextOps;
  return copy;
}
constexpr ErrorNodeOps kOutOfMemoryOps{KeepNode, CloneOutOfMemory, NoText, NoNumber, ModuleAscii, NoWide, ModuleNames};
// The static node starts with one reference that is never released. When ReleaseChain takes its
// count to zero, KeepNode runs, so the node is never freed.
ErrorNode g_outOfMemory{{1}, kErrorOutOfMemory, nullptr, &kOutOfMemoryOps, {0, nullptr, nullptr, 0},
                        static_cast<std::uint32_t>(kErrorNodeShortHeader), 0};

ErrorNode* TakeOutOfMemory() {
  g_outOfMemory.refs.fetch_add(1, std::memory_order_relaxed);
  return &g_outOfMemory;
}

template <typename Char>
ErrorNode* MakeTextNode(ErrorCode code, const Char* text, ErrorLocation location, const ErrorNodeOps* ops) {
  std::size_t bytes = 0;
  // Catalogue texts are referenced by pointer and take no space in the node.
  bool inCatalogue = text != nullptr && IsCatalogueText(text);
  if (text != nullptr && !inCatalogue) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    // The terminator is counted: the char16_t text "ab" gives n = 2 and bytes = 3 * 2 = 6.
    bytes = (n + 1) * sizeof(Char);
  }
  std::size_t total = kErrorNodeTextHeader + bytes;
  // The node's size field is 32 bits, so a larger block is treated like a failed allocation and
  // yields the shared out-of-memory node.
  void* mem = total > UINT32_MAX ? nullptr : Detail::AllocateErrorNode(total);
  if (mem == nullptr) return TakeOutOfMemory();
  ErrorNode* node = InitErrorNode(mem, code, ops, location, static_cast<std::uint32_t>(total));
  Detail::SetErrorNodeText(node, text, inCatalogue, kErrorNodeTextHeader, bytes);
  return node;
}

bool IsUnique(const ErrorNode* node) {
  // The static node never counts as unique, so AttachReason clones it instead of writing a reason
  // into the shared static node.
  return node != &g_outOfMemory && node->refs.load(std::memory_order_acquire) == 1;
}

}  // namespace

MessageId FileErrorMessage(ErrorCode code) noexcept {
  switch (code) {
    case kErrorFileRead: return MessageId::FileReadError;
    case kErrorFileEnd: return MessageId::FileEndReached;
    case kErrorFileWrite: return MessageId::FileWriteError;
    case kErrorDiskFull: return MessageId::DiskFull;
    case kErrorFileSeek: return MessageId::FileSeekError;
    case kErrorNoMemory: return MessageId::OutOfMemory;
    case kErrorFileOpen: return MessageId::FileOpenError;
    case kErrorFileDelete: return MessageId::FileDeleteError;
    case kErrorFileRename: return MessageId::FileRenameError;
    case kErrorFileCreate: return MessageId::FileCreateError;
    case kErrorDriveNotReady: return MessageId::DriveNotReady;
    case kErrorFileReadOnly: return MessageId::FileReadOnly;
    case kErrorFileCorrupted: return MessageId::FileCorrupted;
    case kErrorNotSupported: return MessageId::NotSupported;
    case kErrorCanceled: return MessageId::Canceled;
    case kErrorFileNotFound: return MessageId::FileNotFound;
    case kErrorNotLastVolume: return MessageId::NotLastVolume;
    case kErrorFileExists: return MessageId::FileExists;
    case kErrorAccessDenied: return MessageId::AccessDenied;
    case kErrorInvalidUsage: return MessageId::InvalidUsage;
    case kErrorSecurityOpen: return MessageId::SecurityOpenError;
    case kErrorOptionalNull: return MessageId::OptionalValueNull;
    case 0x40017: return MessageId::FileLockFailed;
    // Any code not listed falls back to the file-read message.
    default: return MessageId::FileReadError;
  }
}

const char* ModuleName() noexcept { return BRENVIK_MODULE_NAME; }

// Releases one reference per node while walking down the chain. If a node still has other owners
// after the decrement, the walk stops, because those owners keep it and everything behind it
// alive. Example: with head A (2 references) and reason B, A drops to 1 and B is untouched.
void ErrorNode::ReleaseChain(ErrorNode* head) noexcept {
  while (head != nullptr) {
    if (head->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ErrorNode* next = head->reason;
    head->ops->Destroy(head);
    head = next;
  }
}

// Code 0 means success, and no node is allocated for it.
Error::Error(ErrorCode code, ErrorLocation location) noexcept : head_(nullptr) {
  if (code == 0) return;
  void* mem = Detail::AllocateErrorNode(sizeof(ErrorNode));
  head_ = mem ? InitErrorNode(mem, code, &kNoTextOps, location, static_cast<std::uint32_t>(kErrorNodeShortHeader))
              : TakeOutOfMemory();
}

Error::Error(ErrorCode code, const char* text, ErrorLocation location) noexcept : head_(nullptr) {
  if (code != 0) head_ = MakeTextNode(code, text, location, &kNarrowOps);
}

Error::Error(ErrorCode code, const char16_t* text, ErrorLocation location) noexcept : head_(nullptr) {
  if (code != 0) head_ = MakeTextNode(code, text, location, &kWideOps);
}

// The message is looked up only for a non-zero code. A zero code reaches the narrow-text
// constructor, which also leaves the head empty.
Error::Error(ErrorCode code, MessageId message, ErrorLocation location) noexcept
    : Error(code, code != 0 ? GetMessageText(message) : nullptr, location) {}

Error::Error(const Error& other) noexcept : head_(other.head_) {
  if (head_) head_->refs.fetch_add(1, std::memory_order_relaxed);
}

// The old chain is released only after this object has taken the other's head, so a reason link
// from the old chain into the new one cannot free the new head first.
Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    ErrorNode* old = head_;
    head_ = other.head_;
    other.head_ = nullptr;
    ErrorNode::ReleaseChain(old);
  }
  return *this;
}

Error::~Error() { ErrorNode::ReleaseChain(head_); }

void Error::KeyFunction() {}

// The reference is added before the old chain is released. This keeps the nodes alive when both
// Errors already share the chain, including self-assignment.
Error& Error::Assign(const Error& other) noexcept {
  ErrorNode* fresh = other.head_;
  if (fresh) fresh->refs.fetch_add(1, std::memory_order_relaxed);
  ErrorNode::ReleaseChain(head_);
  head_ = fresh;
  return *this;
}

// Takes over one reference on reason. Without a head, the reason becomes the head. A head owned
// only here gets its previous reason chain released and replaced. A shared head is replaced by a
// clone, with one reference and no reason, that points at the new reason. Other owners keep the
// old chain unchanged. If cloning fails, the reason is released and the Error stays as it was.
Error& Error::AttachReason(ErrorNode* reason) noexcept {
  if (head_ == nullptr) {
    head_ = reason;
  } else if (IsUnique(head_)) {
    ErrorNode::ReleaseChain(head_->reason);
    head_->reason = reason;
  } else {
    ErrorNode* clone = head_->ops->Clone(head_);
    if (clone == nullptr) {
      ErrorNode::ReleaseChain(reason);
      return *this;
    }
    clone->reason = reason;
    ErrorNode::ReleaseChain(head_);
    head_ = clone;
  }
  return *this;
}

Error& Error::AddPosixError(int err) noexcept {
  return AddPosixErrorAt(err, kSource.At("AddPosixError", 339));
}

Error& Error::AddPosixErrorAt(int err, ErrorLocation location) noexcept {
  void* mem = Detail::AllocateErrorNode(sizeof(ErrorNode));
  // The errno value travels in the size field, where ErrnoText and ErrnoNumber read it.
  ErrorNode* node = mem ? InitErrorNode(mem, kErrorErrno, &kErrnoOps, location, static_cast<std::uint32_t>(err))
                        : TakeOutOfMemory();
  return AttachReason(node);
}

Error& Error::AddReason(const Error& other) noexcept {
  // AttachReason consumes one reference, so one is added here to keep other's own reference
  // intact.
  if (other.head_) other.head_->refs.fetch_add(1, std::memory_order_relaxed);
  return AttachReason(other.head_);
}

String Error::GetText() const {
  String out;
  if (head_) head_->ops->GetText(out, head_);
  return out;
}

Error Error::FromHead(ErrorNode* head) noexcept {
  Error e;
  e.head_ = head;
  return e;
}

const Error& SuccessError() noexcept {
  // Built in static storage and never destroyed: a thread still running while the process
  // exits (the directory watcher, until its exit handler stops it) may still hand it out.
  alignas(Error) static unsigned char storage[sizeof(Error)];
  static const Error* const success = ::new (storage) Error;
  return *success;
}

namespace Detail {
// A null allocator restores std::malloc.
void SetErrorNodeAllocator(NodeAllocator allocator) noexcept { g_allocator.store(allocator ? allocator : &std::malloc); }
ErrorNode* OutOfMemoryNode() noexcept { return &g_outOfMemory; }
void* AllocateErrorNode(std::size_t size) noexcept { return g_allocator.load(std::memory_order_relaxed)(size); }

Error OutOfMemoryError() noexcept { return Error::FromHead(TakeOutOfMemory()); }

ErrorNode* InitErrorNode(void* mem, ErrorCode code, const ErrorNodeOps* ops, ErrorLocation location,
                         std::uint32_t size) noexcept {
  // A node object of its own in every block (at least the node's type); the kind's data, if
  // any, lies behind it and stays as it is.
  return new (mem) ErrorNode{{1}, code, nullptr, ops, location, size, 0};
}

// The text field has three forms: 0 for no text, an absolute pointer into the catalogue, or an
// offset from the node start for a copy placed inline. For an inline copy, the caller must have
// allocated at least offset + bytes.
void SetErrorNodeText(ErrorNode* node, const void* text, bool inCatalogue, std::size_t offset,
                      std::size_t bytes) noexcept {
  if (text == nullptr) {
    node->text = 0;
  } else if (inCatalogue) {
    node->text = reinterpret_cast<std::uintptr_t>(text);
  } else {
    std::memcpy(reinterpret_cast<char*>(node) + offset, text, bytes);
    node->text = offset;
  }
}

void DestroyErrorNode(ErrorNode* node) { std::free(node); }
ErrorNode* CloneErrorNode(const ErrorNode* node) { return CopyNode(node, node->size); }

void WideErrorNodeText(String& out, const ErrorNode* node) {
  out.clear();
  if (const char16_t* t = ErrorNodeText<char16_t>(node)) out.assign(t);
}
}  // namespace Detail

}  // namespace Common

// ---------------------------------------------------------------------------------------
// Flattening and rebuilding.

namespace Common {

namespace {

// A growing byte sink for the flattened form.
class Buffer {
 public:
  // Appends the bytes (zero bytes when data is nullptr); false when it cannot.
  virtual bool Append(const void* data, std::size_t length) = 0;
  // Copies over bytes already appended.
  virtual void WriteAt(std::size_t offset, const void* data, std::size_t length) = 0;
  virtual std::size_t Size() const = 0;
  virtual ~Buffer() = default;
};

class DynamicBuffer final : public Buffer {
 public:
  DynamicBuffer() = default;
  DynamicBuffer(const DynamicBuffer&) = delete;
  DynamicBuffer& operator=(const DynamicBuffer&) = delete;
  ~DynamicBuffer() override { delete[] data_; }

  // The capacity grows by half or to exactly what is needed, whichever is larger. From capacity
  // 100, appending 20 bytes to 100 gives 150; from 0, the first append allocates exactly its
  // length.
  bool Append(const void* data, std::size_t length) override {
    // The length travels as 32 bits.
    if (length > UINT32_MAX - length_) return false;
    std::size_t needed = length_ + length;
    if (needed > capacity_) {
      std::size_t grown = capacity_ + capacity_ / 2;
      std::size_t capacity = needed > grown ? needed : grown;
      auto* fresh = new std::uint8_t[capacity];  // throws std::bad_alloc
      if (length_ != 0) std::memcpy(fresh, data_, length_);
      delete[] data_;
      data_ = fresh;
      capacity_ = capacity;
    }
    if (data != nullptr) std::memcpy(data_ + length_, data, length);
    else std::memset(data_ + length_, 0, length);
    length_ = needed;
    return true;
  }
  void WriteAt(std::size_t offset, const void* data, std::size_t length) override {
    if (offset <= length_ && length <= length_ - offset) std::memcpy(data_ + offset, data, length);
  }
  std::size_t Size() const override { return length_; }

  // Hands the array to the caller.
  std::uint8_t* Release() {
    std::uint8_t* out = data_;
    data_ = nullptr;
    length_ = capacity_ = 0;
    return out;
  }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
};

// Writes the low bytes first: the value 0x0102 with 4 bytes gives 02 01 00 00.
bool AppendLe(Buffer& out, std::uint64_t value, unsigned bytes) {
  std::uint8_t le[8];
  for (unsigned i = 0; i < bytes; ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out.Append(le, bytes);
}

bool AppendText(Buffer& out, const char* text) { return out.Append(text, std::strlen(text) + 1); }

bool AppendEntry(Buffer& out, const char* name, char letter) {
  return AppendText(out, name) && out.Append(&letter, 1);
}

// One node's record; false when an append failed.
bool WriteRecord(Buffer& out, const ErrorNode* node) {
  if (!AppendLe(out, node->code, 4) || !AppendLe(out, node->location.id, 8)) return false;
  String text;
  node->ops->GetText(text, node);
  string utf8;
  Utf16ToUtf8(utf8, text.c_str(), text.size());
  if (!AppendText(out, utf8.c_str())) return false;

  const char* names = node->ops->GetPropertyNames(node);
  // The property names are one comma-separated string, and empty pieces are skipped. For an errno
  // node, "code,$module" gives an 'N' entry holding the errno value and an 'A' entry holding the
  // module name.
  for (const char* p = names ? names : ""; *p != '\0';) {
    const char* comma = std::strchr(p, ',');
    string name = comma ? string(p, comma) : string(p);
    p = comma ? comma + 1 : p + name.size();
    if (name.empty()) continue;
    // A property is written as ASCII if the node gives one, else as wide text, else as a number.
    // Unknown numbers come out as 0.
    if (const char* a = node->ops->GetAsciiProperty(node, name.c_str())) {
      if (!AppendEntry(out, name.c_str(), 'A') || !AppendText(out, a)) return false;
    } else if (const char16_t* w = node->ops->GetWideProperty(node, name.c_str())) {
      string value;
      Utf16ToUtf8(value, w);
      if (!AppendEntry(out, name.c_str(), 'W') || !AppendText(out, value.c_str())) return false;
    } else {
      if (!AppendEntry(out, name.c_str(), 'N') || !AppendLe(out, node->ops->GetNumberProperty(node, name.c_str()), 8))
        return false;
    }
  }
  // The location travels as reserved entries. A null path or function and a line of 0 are left
  // out.
  if (node->location.path != nullptr &&
      !(AppendEntry(out, "$file", 'A') && AppendText(out, node->location.path)))
    return false;
  if (node->location.function != nullptr &&
      !(AppendEntry(out, "$func", 'A') && AppendText(out, node->location.function)))
    return false;
  if (node->location.line != 0 && !(AppendEntry(out, "$line", 'N') && AppendLe(out, node->location.line, 8)))
    return false;
  // The lone 0 byte reads back as an empty name, which RebuildRecord takes as the end of the
  // entries.
  return out.Append(nullptr, 1);
}

// ---- The rebuilt kind: one block, every internal reference an offset from its start.
//
// header | u32 offset table: name list, then one per property | UTF-16 text, 0 unit |
// names joined by commas, 0 byte | value entries: 'N' + 8 bytes, 'A' + bytes + 0,
// 'W' + UTF-16 + 0 unit (a 'W' entry starts at an odd offset, so its text is aligned).

const std::uint8_t* BlockBytes(const ErrorNode* node) { return reinterpret_cast<const std::uint8_t*>(node); }

// memcpy reads the 32-bit offset without assuming its alignment inside the block.
std::uint32_t TableEntry(const ErrorNode* node, std::size_t index) {
  std::uint32_t offset;
  std::memcpy(&offset, BlockBytes(node) + kErrorNodeTextHeader + 4 * index, 4);
  return offset;
}

const char* RebuiltNames(const ErrorNode* node) {
  return reinterpret_cast<const char*>(BlockBytes(node) + TableEntry(node, 0));
}

// The value entry of the first property of that name, or nullptr.
const std::uint8_t* FindRebuiltEntry(const ErrorNode* node, const char* name) {
  if (name == nullptr) return nullptr;
  std::size_t wanted = std::strlen(name);
  const char* names = RebuiltNames(node);
  // The offset table ends where the text begins.
  std::size_t tableEntries = (node->text - kErrorNodeTextHeader) / 4;
  std::size_t k = 0;
  for (const char* p = names;; ++k) {
    const char* comma = std::strchr(p, ',');
    std::size_t length = comma ? static_cast<std::size_t>(comma - p) : std::strlen(p);
    // Entry 0 of the table locates the name list, so the k-th name's value sits at entry k + 1.
    if (length == wanted && std::memcmp(p, name, length) == 0)
      return k + 1 < tableEntries ? BlockBytes(node) + TableEntry(node, k + 1) : nullptr;
    if (comma == nullptr) return nullptr;
    p = comma + 1;
  }
}

// The letter is followed by 8 bytes, lowest first, as AppendLe wrote them.
std::uint64_t RebuiltNumber(const ErrorNode* node, const char* name) {
  const std::uint8_t* e = FindRebuiltEntry(node, name);
  if (e == nullptr || *e != 'N') return 0;
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | e[1 + i];
  return value;
}

const char* RebuiltAscii(const ErrorNode* node, const char* name) {
  const std::uint8_t* e = FindRebuiltEntry(node, name);
  return e != nullptr && *e == 'A' ? reinterpret_cast<const char*>(e + 1) : nullptr;
}

const char16_t* RebuiltWide(const ErrorNode* node, const char* name) {
  const std::uint8_t* e = FindRebuiltEntry(node, name);
  return e != nullptr && *e == 'W' ? reinterpret_cast<const char16_t*>(e + 1) : nullptr;
}

constexpr ErrorNodeOps kRebuiltOps{DestroyErrorNode, CloneErrorNode, WideErrorNodeText, RebuiltNumber,
                                   RebuiltAscii,     RebuiltWide,    RebuiltNames};

// ---- Interned source paths and function names: they live as long as the process.

Mutex g_internMutex;

// The set is created on first use and deleted at exit under the mutex. The pointer is then set to
// null, so later calls see that the set is gone.
std::set<string>*& InternedSet() {
  static std::set<string>* set = [] {
    std::atexit([] {
      MutexLock lock(g_internMutex);
      delete InternedSet();
      InternedSet() = nullptr;
    });
    return new std::set<string>();
  }();
  return set;
}

// std::set never moves its elements, so a returned pointer stays valid and a repeated text gets
// the same pointer. After exit cleanup, nullptr is returned and the location stays without that
// name.
const char* Intern(const char* text) {
  MutexLock lock(g_internMutex);
  std::set<string>* set = InternedSet();
  if (set == nullptr) return nullptr;
  return set->insert(string(text)).first->c_str();
}

std::uint64_t ReadLe(const std::uint8_t* p, unsigned bytes) {
  std::uint64_t value = 0;
  for (unsigned i = bytes; i-- > 0;) value = value << 8 | p[i];
  return value;
}

// Where a NUL-terminated text starting at pos ends (the index of its 0), or length.
std::size_t TextEnd(const std::uint8_t* bytes, std::size_t pos, std::size_t length) {
  // pos must not exceed length. A text with no 0 inside the range reports length, and every caller
  // treats that as a damaged record.
  const void* zero = std::memchr(bytes + pos, 0, length - pos);
  return zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes) : length;
}

struct Entry {
  std::size_t name;   // offset of the name in the form
  char letter;
  std::size_t value;  // offset of the value
};

bool IsLocationEntry(const char* name, char letter) {
  return (letter == 'A' && (std::strcmp(name, "$file") == 0 || std::strcmp(name, "$func") == 0)) ||
         (letter == 'N' && std::strcmp(name, "$line") == 0);
}

void AppendBytes(std::vector<std::uint8_t>& block, const void* data, std::size_t length) {
  auto* p = static_cast<const std::uint8_t*>(data);
  block.insert(block.end(), p, p + length);
}

// Reads the record at pos and builds its node; nullptr when the record is damaged.
// On success pos is moved past the record.
ErrorNode* RebuildRecord(const std::uint8_t* bytes, std::size_t length, std::size_t& pos) {
  std::size_t p = pos;
  // The code and the id need 12 bytes.
  if (length - p < 12) return nullptr;
  auto code = static_cast<ErrorCode>(ReadLe(bytes + p, 4));
  std::uint64_t id = ReadLe(bytes + p + 4, 8);
  p += 12;

  std::size_t textEnd = TextEnd(bytes, p, length);
  if (textEnd == length) return nullptr;
  String text;
  if (!Utf8ToUtf16(text, reinterpret_cast<const char*>(bytes + p), textEnd - p)) return nullptr;
  p = textEnd + 1;

  // First pass: the entries up to the terminator.
  std::vector<Entry> entries;
  string names;
  std::size_t properties = 0;
  for (;;) {
    if (p >= length) return nullptr;
    std::size_t nameEnd = TextEnd(bytes, p, length);
    if (nameEnd == length) return nullptr;
    // An empty name is the end of the entries.
    if (nameEnd == p) {  // the terminator
      ++p;
      break;
    }
    // A letter and at least one value byte must follow the name.
    if (length - (nameEnd + 1) < 2) return nullptr;
    char letter = static_cast<char>(bytes[nameEnd + 1]);
    std::size_t value = nameEnd + 2;
    std::size_t next;
    if (letter == 'A' || letter == 'W') {
      std::size_t valueEnd = TextEnd(bytes, value, length);
      if (valueEnd == length) return nullptr;
      next = valueEnd + 1;
    } else if (letter == 'N') {
      if (length - value < 8) return nullptr;
      next = value + 8;
    } else {
      return nullptr;
    }
    const char* name = reinterpret_cast<const char*>(bytes + p);
    // Names are listed joined by commas: a name holding one would shift every later
    // property onto the wrong value. The writer never produces one.
    if (std::strchr(name, ',') != nullptr) return nullptr;
    // The location entries go into the ErrorLocation. They get no table slot and are left out of
    // the name list.
    if (!IsLocationEntry(name, letter)) {
      if (properties++ != 0) names += ',';
      names += name;
    }
    entries.push_back(Entry{p, letter, value});
    p = next;
  }

  // The block: header, offset table, text, names.
  std::vector<std::uint8_t> block(kErrorNodeTextHeader + 4 * (properties + 1), 0);
  std::size_t textOffset = block.size();
  AppendBytes(block, text.c_str(), 2 * (text.size() + 1));
  auto setTable = [&block](std::size_t index, std::size_t offset) {
    auto value = static_cast<std::uint32_t>(offset);
    std::memcpy(block.data() + kErrorNodeTextHeader + 4 * index, &value, 4);
  };
  setTable(0, block.size());
  AppendBytes(block, names.c_str(), names.size() + 1);

  // Second pass: the location, and the values.
  ErrorLocation location{id, nullptr, nullptr, 0};
  std::size_t k = 0;
  for (const Entry& e : entries) {
    const char* name = reinterpret_cast<const char*>(bytes + e.name);
    const char* value = reinterpret_cast<const char*>(bytes + e.value);
    if (IsLocationEntry(name, e.letter)) {
      // The 8-byte line is narrowed to the 32-bit field.
      if (e.letter == 'N') location.line = static_cast<std::uint32_t>(ReadLe(bytes + e.value, 8));
      else if (name[2] == 'i') location.path = Intern(value);  // "$file"
      else location.function = Intern(value);
      continue;
    }
    if (e.letter == 'W') {
      String wide;
      if (!Utf8ToUtf16(wide, value)) return nullptr;
      // Example: at block size 40, one pad byte makes the letter land at 41 and the UTF-16 text
      // start at 42.
      if (block.size() % 2 == 0) block.push_back(0);  // aligns the UTF-16 text
      setTable(++k, block.size());
      block.push_back('W');
      AppendBytes(block, wide.c_str(), 2 * (wide.size() + 1));
    } else {
      setTable(++k, block.size());
      block.push_back(static_cast<std::uint8_t>(e.letter));
      AppendBytes(block, value, e.letter == 'N' ? 8 : std::strlen(value) + 1);
    }
  }
  // The node's size field holds only 32 bits.
  if (block.size() > UINT32_MAX) return nullptr;

  void* mem = Detail::AllocateErrorNode(block.size());
  if (mem == nullptr) return nullptr;
  std::memcpy(mem, block.data(), block.size());
  // InitErrorNode sets the text field to 0, so the text offset is stored after it.
  ErrorNode* node = InitErrorNode(mem, code, &kRebuiltOps, location, static_cast<std::uint32_t>(block.size()));
  node->text = textOffset;
  // pos moves only after a complete record, so a failed record leaves pos at its start.
  pos = p;
  return node;
}

}  // namespace

// Writes format byte 1 followed by one record per node, from the head down the reason links. If a
// record cannot be appended, writing stops and the bytes written so far are returned. The array
// comes from new[] and now belongs to the caller.
std::uint8_t* SerializeError(const Error& error, std::uint32_t& length) {
  DynamicBuffer out;
  const std::uint8_t format = 1;
  if (out.Append(&format, 1)) {
    for (const ErrorNode* node = error.GetHead(); node != nullptr; node = node->reason)
      if (!WriteRecord(out, node)) break;
  }
  length = static_cast<std::uint32_t>(out.Size());
  return out.Release();
}

Error DeserializeError(const std::uint8_t* bytes, std::uint32_t length) noexcept {
  // Needs format byte 1 and more than 12 bytes. The first record's code must not be 0, so a
  // success value gives an empty Error.
  if (bytes == nullptr || length <= 12 || bytes[0] != 1 || ReadLe(bytes + 1, 4) == 0) return Error();
  ErrorNode* head = nullptr;
  ErrorNode* last = nullptr;
  std::size_t pos = 1;
  try {
    for (;;) {
      ErrorNode* node = RebuildRecord(bytes, length, pos);
      if (node == nullptr) break;
      if (last == nullptr) head = node;
      else last->reason = node;
      last = node;
      // A zero code, or fewer than 12 remaining bytes, after a record ends the chain. A damaged
      // record also ends it, and the nodes rebuilt before it are kept.
      if (length - pos < 12 || ReadLe(bytes + pos, 4) == 0) break;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory: the records rebuilt so far are the result.
  }
  return Error::FromHead(head);
}

}  // namespace Common
