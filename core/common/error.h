#pragma once
// The error value of the whole program: a shared, reference-counted chain of nodes.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "core/common/message_ids.h"
#include "core/common/strings.h"

namespace Common {

using ErrorCode = std::uint32_t;

// Well-known codes.
enum : ErrorCode {
  kErrorErrno = 0xFFF1,
  kErrorOutOfMemory = 0xFFF2,
  kErrorFileRead = 0x40001,
  kErrorFileEnd = 0x40002,
  kErrorFileWrite = 0x40003,
  kErrorDiskFull = 0x40004,
  kErrorFileSeek = 0x40005,
  kErrorNoMemory = 0x40006,
  kErrorFileOpen = 0x40007,
  kErrorFileDelete = 0x40008,
  kErrorFileRename = 0x40009,
  kErrorFileCreate = 0x4000A,
  kErrorDriveNotReady = 0x4000B,
  kErrorFileReadOnly = 0x4000C,
  kErrorFileCorrupted = 0x4000D,
  kErrorNotSupported = 0x4000E,
  kErrorCanceled = 0x4000F,
  kErrorFileNotFound = 0x40011,
  kErrorNotLastVolume = 0x40012,
  kErrorFileExists = 0x40013,
  kErrorAccessDenied = 0x40014,
  kErrorInvalidUsage = 0x4001F,
  kErrorSecurityOpen = 0x40023,
  kErrorOptionalNull = 0xAC0001,
};

// The catalogue message that every file and system code is raised with; its own
// code for codes outside that table.
MessageId FileErrorMessage(ErrorCode code) noexcept;

// Where an error was raised. The id is the source file's constant plus the line.
struct ErrorLocation {
  std::uint64_t id;
  const char* path;      // source path without extension; static
  const char* function;  // static
  std::uint32_t line;
};

// The location constant of a source file that has no constant of its own fixed
// elsewhere: the 64-bit FNV-1a hash of its path, so that it is chosen once and stable.
constexpr std::uint64_t LocationConstant(const char* path) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (; *path; ++path) h = (h ^ static_cast<unsigned char>(*path)) * 0x100000001b3ULL;
  return h;
}

// One raising source file: its path and its 64-bit location constant.
struct SourceFile {
  const char* path;
  std::uint64_t base;
  constexpr ErrorLocation At(const char* function, std::uint32_t line) const {
    return ErrorLocation{base + line, path, function, line};
  }
};

struct ErrorNode;

// The operations of one node kind, in their fixed order.
struct ErrorNodeOps {
  void (*Destroy)(ErrorNode* node);
  ErrorNode* (*Clone)(const ErrorNode* node);
  void (*GetText)(String& out, const ErrorNode* node);
  std::uint64_t (*GetNumberProperty)(const ErrorNode* node, const char* name);
  const char* (*GetAsciiProperty)(const ErrorNode* node, const char* name);
  const char16_t* (*GetWideProperty)(const ErrorNode* node, const char* name);
  const char* (*GetPropertyNames)(const ErrorNode* node);
};

// One link of an error chain, one heap block with its inline data after the header.
struct ErrorNode {
  std::atomic<std::uint64_t> refs;
  ErrorCode code;
  ErrorNode* reason;
  const ErrorNodeOps* ops;
  ErrorLocation location;
  std::uint32_t size;  // bytes of the whole block; the errno in an errno node
  std::uint64_t text;  // kinds with text only: 0, an inline offset (< size), or an address

  // Releases one reference of each node from here on, as far as nobody else holds it.
  static void ReleaseChain(ErrorNode* head) noexcept;
};

// Bytes of the header of kinds without a text reference (no text, errno).
inline constexpr std::size_t kErrorNodeShortHeader = offsetof(ErrorNode, text);
// Bytes of the header of kinds with a text reference.
inline constexpr std::size_t kErrorNodeTextHeader = sizeof(ErrorNode);

class Error {
 public:
  Error() noexcept : head_(nullptr) {}
  Error(ErrorCode code, ErrorLocation location) noexcept;
  Error(ErrorCode code, const char* text, ErrorLocation location) noexcept;
  Error(ErrorCode code, const char16_t* text, ErrorLocation location) noexcept;
  // A catalogue message, referenced in place.
  Error(ErrorCode code, MessageId message, ErrorLocation location) noexcept;
  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : head_(other.head_) { other.head_ = nullptr; }
  Error& operator=(const Error& other) noexcept { return Assign(other); }
  Error& operator=(Error&& other) noexcept;
  virtual ~Error();
  virtual void KeyFunction();

  // Takes the other error's chain (the new reference is added before the old is released).
  Error& Assign(const Error& other) noexcept;

  // Makes an errno node the only reason of the head (or the head of an error without one).
  Error& AddPosixError(int err) noexcept;
  Error& AddPosixErrorAt(int err, ErrorLocation location) noexcept;
  // Makes the other error's chain the only reason of the head.
  Error& AddReason(const Error& other) noexcept;

  ErrorCode GetCode() const noexcept { return head_ ? head_->code : 0; }
  bool Failed() const noexcept { return head_ != nullptr && head_->code != 0; }
  ErrorNode* GetHead() const noexcept { return head_; }
  // The head's message, empty for success.
  String GetText() const;

  // Takes over a node reference (used when rebuilding chains).
  static Error FromHead(ErrorNode* head) noexcept;

 private:
  Error& AttachReason(ErrorNode* reason) noexcept;
  ErrorNode* head_;
};

// The process-wide success error; file objects reset their pending error to it.
const Error& SuccessError() noexcept;

// The module name answered for "$module".
const char* ModuleName() noexcept;

// The text form: "Success", or a block for the head and one for each reason.
String FormatErrorText(const Error& error);
// The block of one node; level 255 shows no level line, an empty channel no channel line.
String FormatErrorNode(const ErrorNode* node, bool head, std::uint32_t traceLevel, const char* channel);

// Flattening: the whole chain as one self-contained byte sequence (format byte 1, then
// one record per node with code, location id, text, properties, source path, function
// and line). The array is the caller's, freed with delete[]; an error without a head
// gives the single format byte. Allocation failure throws std::bad_alloc.
std::uint8_t* SerializeError(const Error& error, std::uint32_t& length);
// Rebuilds a chain of rebuilt nodes from a flattened form: no head when the first record
// is unusable, otherwise the longest complete prefix of the records. Never fails.
Error DeserializeError(const std::uint8_t* bytes, std::uint32_t length) noexcept;

namespace Detail {
// The allocator of error nodes; tests replace it to reach the out-of-memory paths.
using NodeAllocator = void* (*)(std::size_t size);
void SetErrorNodeAllocator(NodeAllocator allocator) noexcept;
// The static out-of-memory node.
ErrorNode* OutOfMemoryNode() noexcept;
void* AllocateErrorNode(std::size_t size) noexcept;

// A new reference to the static out-of-memory node, as an error.
Error OutOfMemoryError() noexcept;
// Builds the header of a node (one reference, no reason) in a fresh block of the given
// size; the kind sets its text and data.
ErrorNode* InitErrorNode(void* mem, ErrorCode code, const ErrorNodeOps* ops, ErrorLocation location,
                         std::uint32_t size) noexcept;

// Stores a node's text reference: none for a null text, the address of a catalogue
// text (referenced in place), otherwise a copy of its bytes at the offset in the block.
void SetErrorNodeText(ErrorNode* node, const void* text, bool inCatalogue, std::size_t offset,
                      std::size_t bytes) noexcept;

// Helpers for node kinds whose block holds all their data (no pointers to own).
// Frees the block.
void DestroyErrorNode(ErrorNode* node);
// A byte copy of the whole block, with one reference and no reason; null when out of memory.
ErrorNode* CloneErrorNode(const ErrorNode* node);
// The node's text: null when none, inline when the offset lies inside the block,
// otherwise the address it holds.
template <typename Char>
const Char* ErrorNodeText(const ErrorNode* node) {
  if (node->text == 0) return nullptr;
  if (node->text < node->size)
    return reinterpret_cast<const Char*>(reinterpret_cast<const char*>(node) + node->text);
  return reinterpret_cast<const Char*>(static_cast<std::uintptr_t>(node->text));
}
// GetText of a node whose text is UTF-16.
void WideErrorNodeText(String& out, const ErrorNode* node);
}  // namespace Detail

}  // namespace Common
