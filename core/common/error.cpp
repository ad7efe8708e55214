#include "core/common/error.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "core/common/messages.h"

#ifndef BRENVIK_MODULE_NAME
#define BRENVIK_MODULE_NAME "brenvik_tape_hcl_static_lx64_1"
#endif

namespace Common {

namespace {

constexpr SourceFile kSource{"core/common/error", 0xbd28fdbd64edb7beULL};
const char kModuleProperty[] = "$module";

std::atomic<Detail::NodeAllocator> g_allocator{&std::malloc};

bool IsModule(const char* name) { return name != nullptr && std::strcmp(name, kModuleProperty) == 0; }

// Builds the header of a node in a fresh block of the given size.
ErrorNode* InitNode(void* mem, ErrorCode code, const ErrorNodeOps* ops, ErrorLocation location,
                    std::uint32_t size) {
  auto* node = static_cast<ErrorNode*>(mem);
  new (&node->refs) std::atomic<std::uint64_t>(1);
  node->code = code;
  node->reason = nullptr;
  node->ops = ops;
  node->location = location;
  node->size = size;
  return node;
}

void DestroyNode(ErrorNode* node) { std::free(node); }

// A copy of the first bytes of a node, with one reference and no reason.
ErrorNode* CopyNode(const ErrorNode* node, std::size_t bytes) {
  void* mem = Detail::AllocateErrorNode(bytes);
  if (mem == nullptr) return nullptr;
  std::memcpy(mem, static_cast<const void*>(node), bytes);
  auto* copy = static_cast<ErrorNode*>(mem);
  new (&copy->refs) std::atomic<std::uint64_t>(1);
  copy->reason = nullptr;
  return copy;
}

ErrorNode* CloneBytes(const ErrorNode* node) { return CopyNode(node, node->size); }

template <typename Char>
const Char* NodeText(const ErrorNode* node) {
  if (node->text == 0) return nullptr;
  if (node->text < node->size)
    return reinterpret_cast<const Char*>(reinterpret_cast<const char*>(node) + node->text);
  return reinterpret_cast<const Char*>(static_cast<std::uintptr_t>(node->text));
}

void NoText(String& out, const ErrorNode*) { out.clear(); }

void NarrowText(String& out, const ErrorNode* node) {
  out.clear();
  if (const char* t = NodeText<char>(node))
    for (; *t; ++t) out.push_back(static_cast<unsigned char>(*t));
}

void WideText(String& out, const ErrorNode* node) {
  out.clear();
  if (const char16_t* t = NodeText<char16_t>(node)) out.assign(t);
}

void ErrnoText(String& out, const ErrorNode* node) {
  out.clear();
  const char* s = std::strerror(static_cast<int>(node->size));
  if (s == nullptr) return;
  wchar_t buf[512];
  int n = std::swprintf(buf, sizeof buf / sizeof buf[0], L"%s", s);
  if (n <= 0) return;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char16_t>(buf[i]));
}

std::uint64_t NoNumber(const ErrorNode*, const char*) { return 0; }

std::uint64_t ErrnoNumber(const ErrorNode* node, const char* name) {
  return name != nullptr && std::strcmp(name, "code") == 0 ? node->size : 0;
}

const char* ModuleAscii(const ErrorNode*, const char* name) { return IsModule(name) ? ModuleName() : nullptr; }
const char16_t* NoWide(const ErrorNode*, const char*) { return nullptr; }
const char* ModuleNames(const ErrorNode*) { return kModuleProperty; }
const char* ErrnoNames(const ErrorNode*) { return "code,$module"; }

ErrorNode* CloneErrno(const ErrorNode* node) { return CopyNode(node, kErrorNodeShortHeader); }

constexpr ErrorNodeOps kNoTextOps{DestroyNode, CloneBytes, NoText, NoNumber, ModuleAscii, NoWide, ModuleNames};
constexpr ErrorNodeOps kNarrowOps{DestroyNode, CloneBytes, NarrowText, NoNumber, ModuleAscii, NoWide, ModuleNames};
constexpr ErrorNodeOps kWideOps{DestroyNode, CloneBytes, WideText, NoNumber, ModuleAscii, NoWide, ModuleNames};
constexpr ErrorNodeOps kErrnoOps{DestroyNode, CloneErrno, ErrnoText, ErrnoNumber, ModuleAscii, NoWide, ErrnoNames};

// The static out-of-memory node: no-text kind, never freed; its clones are ordinary
// no-text nodes.
void KeepNode(ErrorNode*) {}
ErrorNode* CloneOutOfMemory(const ErrorNode* node) {
  ErrorNode* copy = CloneBytes(node);
  if (copy) copy->ops = &kNoTextOps;
  return copy;
}
constexpr ErrorNodeOps kOutOfMemoryOps{KeepNode, CloneOutOfMemory, NoText, NoNumber, ModuleAscii, NoWide, ModuleNames};
ErrorNode g_outOfMemory{{1}, kErrorOutOfMemory, nullptr, &kOutOfMemoryOps, {0, nullptr, nullptr, 0},
                        static_cast<std::uint32_t>(kErrorNodeShortHeader), 0};

ErrorNode* TakeOutOfMemory() {
  g_outOfMemory.refs.fetch_add(1, std::memory_order_relaxed);
  return &g_outOfMemory;
}

template <typename Char>
ErrorNode* MakeTextNode(ErrorCode code, const Char* text, ErrorLocation location, const ErrorNodeOps* ops) {
  std::size_t bytes = 0;
  bool inCatalogue = text != nullptr && IsCatalogueText(text);
  if (text != nullptr && !inCatalogue) {
    std::size_t n = 0;
    while (text[n] != 0) ++n;
    bytes = (n + 1) * sizeof(Char);
  }
  std::size_t total = kErrorNodeTextHeader + bytes;
  void* mem = total > UINT32_MAX ? nullptr : Detail::AllocateErrorNode(total);
  if (mem == nullptr) return TakeOutOfMemory();
  ErrorNode* node = InitNode(mem, code, ops, location, static_cast<std::uint32_t>(total));
  if (text == nullptr) {
    node->text = 0;
  } else if (inCatalogue) {
    node->text = reinterpret_cast<std::uintptr_t>(text);
  } else {
    std::memcpy(reinterpret_cast<char*>(node) + kErrorNodeTextHeader, text, bytes);
    node->text = kErrorNodeTextHeader;
  }
  return node;
}

bool IsUnique(const ErrorNode* node) {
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
    default: return MessageId::FileReadError;
  }
}

const char* ModuleName() noexcept { return BRENVIK_MODULE_NAME; }

void ErrorNode::ReleaseChain(ErrorNode* head) noexcept {
  while (head != nullptr) {
    if (head->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    ErrorNode* next = head->reason;
    head->ops->Destroy(head);
    head = next;
  }
}

Error::Error(ErrorCode code, ErrorLocation location) noexcept : head_(nullptr) {
  if (code == 0) return;
  void* mem = Detail::AllocateErrorNode(kErrorNodeShortHeader);
  head_ = mem ? InitNode(mem, code, &kNoTextOps, location, static_cast<std::uint32_t>(kErrorNodeShortHeader))
              : TakeOutOfMemory();
}

Error::Error(ErrorCode code, const char* text, ErrorLocation location) noexcept : head_(nullptr) {
  if (code != 0) head_ = MakeTextNode(code, text, location, &kNarrowOps);
}

Error::Error(ErrorCode code, const char16_t* text, ErrorLocation location) noexcept : head_(nullptr) {
  if (code != 0) head_ = MakeTextNode(code, text, location, &kWideOps);
}

Error::Error(ErrorCode code, MessageId message, ErrorLocation location) noexcept
    : Error(code, code != 0 ? GetMessageText(message) : nullptr, location) {}

Error::Error(const Error& other) noexcept : head_(other.head_) {
  if (head_) head_->refs.fetch_add(1, std::memory_order_relaxed);
}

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

Error& Error::Assign(const Error& other) noexcept {
  ErrorNode* fresh = other.head_;
  if (fresh) fresh->refs.fetch_add(1, std::memory_order_relaxed);
  ErrorNode::ReleaseChain(head_);
  head_ = fresh;
  return *this;
}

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
  void* mem = Detail::AllocateErrorNode(kErrorNodeShortHeader);
  ErrorNode* node = mem ? InitNode(mem, kErrorErrno, &kErrnoOps, location, static_cast<std::uint32_t>(err))
                        : TakeOutOfMemory();
  return AttachReason(node);
}

Error& Error::AddReason(const Error& other) noexcept {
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
  static const Error success;
  return success;
}

namespace Detail {
void SetErrorNodeAllocator(NodeAllocator allocator) noexcept { g_allocator.store(allocator ? allocator : &std::malloc); }
ErrorNode* OutOfMemoryNode() noexcept { return &g_outOfMemory; }
void* AllocateErrorNode(std::size_t size) noexcept { return g_allocator.load(std::memory_order_relaxed)(size); }
}  // namespace Detail

}  // namespace Common
