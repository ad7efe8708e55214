// Backup chunk streams and the common restore processing.
#include "core/file/backup.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "core/common/assert.h"
#include "core/common/messages.h"
#include "core/file/chunk_bytes.h"
#include "core/include/file/requests.h"

namespace {

using ChunkBytes::Get32;
using ChunkBytes::Get64;
using ChunkBytes::Put32;
using ChunkBytes::Put64;
using Common::Error;
using Common::MessageId;

constexpr Common::SourceFile kSource{"core/file/backup", 0xa90a29013d5c4b0cULL};
constexpr const char* kAssertFile = "core/file/backup";
constexpr std::uint64_t kPiece = 16384;
// A node record holds at most a link target of 65535 UTF-16 units.
constexpr std::uint32_t kNodeRecordMax = 24 + 2 * 65535;

// ---- the backup error: "path" and "name" as wide properties ------------------------------
// Header, the path and the name as UTF-16 with their NULs, then the message unless it is a
// catalogue text referenced in place.

const char16_t* NodeWide(const Common::ErrorNode* node, int which) {
  // The path starts right after the fixed node header and the name starts after the path's NUL, so
  // which 1 skips length plus one units; a path u"ab" fills 3 units and the name begins at unit 3.
  auto* p = reinterpret_cast<const char16_t*>(reinterpret_cast<const char*>(node) + Common::kErrorNodeTextHeader);
  if (which == 1) p += std::char_traits<char16_t>::length(p) + 1;
  return p;
}
// The backup error exposes no numeric properties, so every numeric query answers 0.
std::uint64_t NoNumber(const Common::ErrorNode*, const char*) { return 0; }
// A null name never matches, so the property readers below answer nullptr for it.
bool Is(const char* name, const char* wanted) { return name != nullptr && std::strcmp(name, wanted) == 0; }
const char* ModuleAscii(const Common::ErrorNode*, const char* name) {
  return Is(name, "$module") ? Common::ModuleName() : nullptr;
}
// Only "path" and "name" are wide properties here; both point into the node's own storage, so they
// live exactly as long as the node.
const char16_t* BackupWide(const Common::ErrorNode* node, const char* name) {
  if (Is(name, "path")) return NodeWide(node, 0);
  if (Is(name, "name")) return NodeWide(node, 1);
  return nullptr;
}
// This list must stay in step with the names answered by BackupWide and ModuleAscii.
const char* BackupNames(const Common::ErrorNode*) { return "path,name,$module"; }
constexpr Common::ErrorNodeOps kBackupOps{Common::Detail::DestroyErrorNode, Common::Detail::CloneErrorNode,
                                          Common::Detail::WideErrorNodeText, NoNumber,
                                          ModuleAscii,                       BackupWide,
                                          BackupNames};

// Builds one allocation holding the header, the path and the name as NUL-terminated UTF-16, then
// the message text. Null path or name become empty strings so both slots always exist; path u"C:"
// (3 units) and name u"x" (2 units) put the text at the header size plus 10 bytes.
Error MakeBackupError(const char16_t* path, const char16_t* name, const Error& reason) {
  if (path == nullptr) path = u"";
  if (name == nullptr) name = u"";
  const char16_t* text = Common::GetMessageText(MessageId::BackupError);
  // Catalogue text is referenced where it is, so textBytes stays 0 and no room is reserved; any
  // other text is copied with its NUL.
  const bool inCatalogue = text != nullptr && Common::IsCatalogueText(text);
  const std::size_t pathUnits = std::char_traits<char16_t>::length(path) + 1;
  const std::size_t nameUnits = std::char_traits<char16_t>::length(name) + 1;
  const std::size_t textOffset = Common::kErrorNodeTextHeader + (pathUnits + nameUnits) * sizeof(char16_t);
  std::size_t textBytes = 0;
  if (text != nullptr && !inCatalogue) textBytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
  const std::size_t total = textOffset + textBytes;
  // The node records its size as 32 bits, so a larger layout is refused and reported exactly like
  // a failed allocation.
  void* mem = total > UINT32_MAX ? nullptr : Common::Detail::AllocateErrorNode(total);
  if (mem == nullptr) return Common::Detail::OutOfMemoryError();
  // Zeroing first leaves every byte not written below at zero.
  std::memset(mem, 0, total);
  Common::ErrorNode* node =
      Common::Detail::InitErrorNode(mem, Common::kErrorBackup, &kBackupOps,
                                    kSource.At("CommonBackupFile", 102), static_cast<std::uint32_t>(total));
  auto* wide = reinterpret_cast<char16_t*>(static_cast<char*>(mem) + Common::kErrorNodeTextHeader);
  std::memcpy(wide, path, pathUnits * sizeof(char16_t));
  std::memcpy(wide + pathUnits, name, nameUnits * sizeof(char16_t));
  Common::Detail::SetErrorNodeText(node, text, inCatalogue, textOffset, textBytes);
  Error error = Error::FromHead(node);
  // The failure that caused the backup error is attached as its reason, so callers see both the
  // entry and the underlying error.
  error.AddReason(reason);
  return error;
}

Error Canceled(const char* function, std::uint32_t line) {
  return Error(Common::kErrorCanceled, MessageId::Canceled, kSource.At(function, line));
}
Error Corrupted(const char* function, std::uint32_t line) {
  return Error(Common::kErrorFileCorrupted, MessageId::FileCorrupted, kSource.At(function, line));
}

// Writes one chunk made of a single buffer.
Error WriteSingleChunk(BackupChunkSink* sink, std::uint32_t kind, const std::uint8_t* bytes, std::uint64_t size) {
  // A null writer means the sink holds the error; the writer is deleted when this function
  // returns, after its pending error has been taken.
  std::unique_ptr<BackupChunkWriter> writer(sink->CreateChunk(kind));
  if (!writer) return sink->TakePendingError();
  raw_data* buffer = writer->AllocateBuffer(size);
  if (buffer == nullptr) return Common::Detail::OutOfMemoryError();
  std::memcpy(buffer->Bytes(), bytes, size);
  // count marks how many of the allocated bytes are valid; the buffer is passed on to WriteBuffer
  // and not freed here.
  buffer->count = size;
  writer->WriteBuffer(buffer);
  return writer->TakePendingError();
}

// Emits the chunks of one entry in a fixed order: attributes, contents, times, then the node
// record. Every chunk except contents is skipped under kChunkFlagNoMetadata.
Error BackupSteps(i_dir::iterator* it, si_file* file, std::uint32_t kind, const backup_stream& stream) {
  if (stream.sink == nullptr) return Error(Common::kErrorFileWrite, MessageId::FileWriteError, kSource.At("CommonBackupFile", 116));
  const bool metadata = (stream.flags & kChunkFlagNoMetadata) == 0;
  std::uint32_t attributes = it->GetDOSAttributes();
  // All ones means no attributes are known; a directory then still gets the directory bit, since
  // ProcessChunk creates a directory as soon as it reads that bit.
  if (attributes == 0xFFFFFFFFu) attributes = kind == kFileTypeDirectory ? kAttributeDirectory : 0;
  Error result;
  if (metadata) {
    std::uint8_t word[4];
    Put32(word, attributes);
    result = WriteSingleChunk(stream.sink, kChunkAttributes, word, 4);
    if (result.Failed()) return result;
  }
  // Contents exist only when CommonBackupFile opened the entry; they are streamed in pieces into a
  // single chunk.
  if (file != nullptr) {
    std::unique_ptr<BackupChunkWriter> writer(stream.sink->CreateChunk(kChunkContents));
    if (!writer) return stream.sink->TakePendingError();
    result = BackupPlainStream(file, writer.get(), stream);
    if (result.Failed()) return result;
  }
  const std::uint32_t mode = it->GetUnixMode();
  // Times are written only for non-directories and only when at least one is nonzero, because
  // DoRestore treats two zero times as no times.
  if ((attributes & kAttributeDirectory) == 0 && metadata) {
    const std::int64_t modify = it->GetModifyTime();
    const std::int64_t creation = it->GetCreationTime();
    if (modify != 0 || creation != 0) {
      std::uint8_t times[16];
      Put64(times, static_cast<std::uint64_t>(modify));
      Put64(times + 8, static_cast<std::uint64_t>(creation));
      result = WriteSingleChunk(stream.sink, kChunkTimes, times, 16);
      if (result.Failed()) return result;
    }
  }
  // A node record is written for the kinds from kFileTypeCharDevice to kFileTypeSymLink, or for
  // any kind whose Unix mode is known.
  const bool nodeKind = kind >= kFileTypeCharDevice && kind <= kFileTypeSymLink;
  if (metadata && (nodeKind || mode != 0xFFFFFFFFu)) {
    std::u16string target;
    if (kind == kFileTypeSymLink) {
      const char16_t* link = it->ReadSymLink();
      if (link != nullptr) target = link;
      // The link's length is stored in two bytes, so at most 65535 units are kept.
      if (target.size() > 65535) target.resize(65535);
    }
    // Devices append major and minor to the head (28 bytes). A link needs 24 + 2n bytes: a 3-unit
    // target gives 30 bytes, namely the head, a 2-byte count, 6 bytes of units and 2 trailing zero
    // bytes.
    std::uint32_t length = kNodeRecordHead;
    if (kind == kFileTypeCharDevice || kind == kFileTypeBlockDevice) length = 28;
    if (kind == kFileTypeSymLink) length = 24 + 2 * static_cast<std::uint32_t>(target.size());
    // The record starts zero-filled, so every byte not set below, including the two after the link
    // units, stays zero.
    std::string record(length, '\0');
    auto* p = reinterpret_cast<std::uint8_t*>(record.data());
    Put32(p, length);
    Put32(p + 4, kind);
    Put32(p + 8, it->GetUnixOwner());
    Put32(p + 12, it->GetUnixGroup());
    Put32(p + 16, mode);
    if (length == 28) {
      Put32(p + 20, it->GetDeviceMajor());
      Put32(p + 24, it->GetDeviceMinor());
    } else if (kind == kFileTypeSymLink) {
      // The count and each unit are stored low byte first, which is the layout ReadNodeRecord
      // decodes.
      p[20] = static_cast<std::uint8_t>(target.size());
      p[21] = static_cast<std::uint8_t>(target.size() >> 8);
      for (std::size_t i = 0; i < target.size(); ++i) {
        p[22 + 2 * i] = static_cast<std::uint8_t>(target[i]);
        p[23 + 2 * i] = static_cast<std::uint8_t>(target[i] >> 8);
      }
    }
    result = WriteSingleChunk(stream.sink, kChunkNode, p, length);
    if (result.Failed()) return result;
  }
  return Common::SuccessError();
}

}  // namespace

raw_data::~raw_data() = default;
BackupProgress::~BackupProgress() = default;

// ---- backup -----------------------------------------------------------------------------

Common::Error CommonBackupFile(i_dir* dir, const file_identifier* entry, const backup_stream& stream) {
  try {
    // With no entry, the directory itself is backed up through its self iterator.
    std::unique_ptr<i_dir::iterator> it(entry != nullptr ? dir->GetIterator(entry) : dir->GetSelfIterator());
    if (!it) return dir->TakePendingError();
    std::uint32_t kind = it->GetType();
    std::unique_ptr<si_file> file;
    // Only a named entry of kind kFileTypeRegular or 6 is opened for contents, and only when
    // kChunkFlagNoContents is clear.
    if (entry != nullptr && (kind == kFileTypeRegular || kind == 6) && (stream.flags & kChunkFlagNoContents) == 0) {
      file.reset(dir->OpenI(it.get(), kFileLockNone));
      if (!file) return dir->TakePendingError();
    }
    Error result = BackupSteps(it.get(), file.get(), kind, stream);
    // Failures are wrapped with the directory path and the entry name; success is returned
    // unchanged.
    if (result.Failed()) return MakeBackupError(dir->GetDirPath(), it->GetName(), result);
    return result;
  } catch (const std::bad_alloc&) {
    return Common::Detail::OutOfMemoryError();
  }
}

// Copies the input to the writer one kPiece buffer at a time until a read returns zero bytes, so
// an empty input yields an empty chunk. Cancellation is checked before the read and again before
// the write, and progress receives the running total.
Common::Error BackupPlainStream(i_file* input, BackupChunkWriter* writer, const backup_stream& stream) {
  std::uint64_t total = 0;
  for (;;) {
    if (stream.progress != nullptr && stream.progress->IsCanceled()) return Canceled("BackupPlainStream", 241);
    // A fresh buffer is needed on every pass because the previous one was released to WriteBuffer.
    std::unique_ptr<raw_data> buffer(writer->AllocateBuffer(kPiece));
    if (!buffer) return Common::Detail::OutOfMemoryError();
    std::uint64_t count = 0;
    input->Read(buffer->Bytes(), kPiece, count);
    if (input->HasPendingError()) return input->TakePendingError();
    if (count == 0) return Common::SuccessError();
    if (stream.progress != nullptr && stream.progress->IsCanceled()) return Canceled("BackupPlainStream", 257);
    buffer->count = count;
    // Ownership passes to the writer, so the unique_ptr must let go before the call.
    writer->WriteBuffer(buffer.release());
    if (writer->HasPendingError()) return writer->TakePendingError();
    total += count;
    if (stream.progress != nullptr) stream.progress->ReportProgress(total);
  }
}

// ---- restore: copying -------------------------------------------------------------------

Common::Error RestorePlainStream(i_file* reader, ro_file* target, std::uint64_t limit, BackupProgress* progress) {
  // Copies until limit bytes have moved or a read returns nothing, whichever comes first; a source
  // shorter than limit is not an error. Progress receives each piece's byte count.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kPiece]);
  if (!buffer) return Common::Detail::OutOfMemoryError();
  std::uint64_t copied = 0;
  while (copied < limit) {
    if (progress != nullptr && progress->IsCanceled()) return Canceled("RestorePlainStream", 282);
    std::uint64_t count = 0;
    // std::min keeps the final read from going past limit.
    reader->Read(buffer.get(), std::min(kPiece, limit - copied), count);
    if (reader->HasPendingError()) return reader->TakePendingError();
    if (count == 0) break;
    if (progress != nullptr && progress->IsCanceled()) return Canceled("RestorePlainStream", 297);
    target->Write(buffer.get(), count);
    if (target->HasPendingError()) return target->TakePendingError();
    if (progress != nullptr) progress->ReportProgress(count);
    copied += count;
  }
  return Common::SuccessError();
}

namespace {

// Reads and drops size bytes of the reader.
Error SkipBytes(i_file* reader, std::uint64_t size, std::uint8_t* buffer, BackupProgress* progress) {
  // Read is called without a count here, so each piece is expected whole and a short source
  // surfaces only as the reader's pending error.
  while (size > 0) {
    if (progress != nullptr && progress->IsCanceled()) return Canceled("RestoreWindowsStream", 744);
    const std::uint64_t piece = std::min(kPiece, size);
    reader->Read(buffer, piece);
    if (reader->HasPendingError()) return reader->TakePendingError();
    size -= piece;
  }
  return Common::SuccessError();
}

// Reads 20-byte headers (id, attributes, 64-bit size, name size) until the reader ends. Each
// header is first offered to the processor: success means it consumed the record,
// kErrorNotSupported means the built-in handling below applies. fileEnd is the end of the last
// data block and written is the target's position.
Error WindowsRecords(RestoreHelpers::RestoreChunkProcessor& processor, i_file* reader, ro_file* target,
                     BackupProgress* progress, std::uint8_t* buffer) {
  std::int64_t fileEnd = 0;
  std::int64_t written = 0;
  for (;;) {
    std::uint8_t head[20];
    std::uint64_t got = 0;
    reader->Read(head, sizeof head, got);
    if (reader->HasPendingError()) return reader->TakePendingError();
    // A clean end is only allowed at a header boundary; a partial header is a FileEnd error.
    if (got == 0) {
      // This happens when the last block had length 0. For example, 40 bytes written and an empty
      // block at offset 100 give a seek of 59, then one zero byte brings the file to 100.
      if (written < fileEnd) {
        // The file gets its full length: one zero byte at its last position.
        target->SeekRel(fileEnd - written - 1);
        const std::uint8_t zero = 0;
        target->Write(&zero, 1);
      }
      // Taking the target's error here also covers the seek and write just made.
      return target->TakePendingError();
    }
    if (got < sizeof head)
      return Error(Common::kErrorFileEnd, MessageId::FileEndReached, kSource.At("RestoreWindowsStream", 704));
    winnt_stream_header header;
    header.id = Get32(head);
    header.attributes = Get32(head + 4);
    header.size = Get64(head + 8);
    header.nameSize = Get32(head + 16);
    Error offered = processor.ProcessWinntStream(header, reader, target, progress);
    if (!offered.Failed()) continue;
    if (offered.GetCode() != Common::kErrorNotSupported) return offered;

    std::int64_t offset = 0;
    std::uint64_t length = header.size;
    // Id 1 with no name is data from offset 0, so it must precede every other data block or the
    // check below rejects it.
    if (header.id == 1 && header.nameSize == 0) {
      offset = 0;
    } else if (header.id == 9 && header.nameSize == 0) {
      if (header.size < 8) return Corrupted("RestoreWindowsStream", 727);
      std::uint8_t where[8];
      reader->Read(where, 8);
      if (reader->HasPendingError()) return reader->TakePendingError();
      offset = static_cast<std::int64_t>(Get64(where));
      length = header.size - 8;
    } else {
      Error skipped = SkipBytes(reader, static_cast<std::uint64_t>(header.nameSize), buffer, progress);
      if (!skipped.Failed()) skipped = SkipBytes(reader, header.size, buffer, progress);
      if (skipped.Failed()) return skipped;
      continue;
    }
    // A block never goes back, and its end must be a valid position.
    if (offset < fileEnd || length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
        static_cast<std::int64_t>(length) > std::numeric_limits<std::int64_t>::max() - offset)
      return Corrupted("RestoreWindowsStream", 759);
    // The bounds check above guarantees this sum cannot overflow.
    fileEnd = offset + static_cast<std::int64_t>(length);
    // An empty block moves fileEnd but not written, so a later seek or the final zero byte covers
    // the gap.
    if (length == 0) continue;
    // Gaps between blocks are skipped by a relative seek from written and are never written.
    if (offset > written) target->SeekRel(offset - written);
    std::uint64_t left = length;
    while (left > 0) {
      if (progress != nullptr && progress->IsCanceled()) return Canceled("RestoreWindowsStream", 779);
      const std::uint64_t piece = std::min(kPiece, left);
      reader->Read(buffer, piece);
      if (reader->HasPendingError()) return reader->TakePendingError();
      if (progress != nullptr && progress->IsCanceled()) return Canceled("RestoreWindowsStream", 791);
      target->Write(buffer, piece);
      if (target->HasPendingError()) return target->TakePendingError();
      if (progress != nullptr) progress->ReportProgress(piece);
      left -= piece;
    }
    // After the copy the target sits exactly at fileEnd.
    written = fileEnd;
  }
}

}  // namespace

Common::Error RestoreWindowsStream(RestoreHelpers::RestoreChunkProcessor& processor, i_file* reader,
                                   ro_file* target, BackupProgress* progress) {
  // The reader is owned from here and deleted on every return, so callers must not delete it;
  // ProcessChunk clears its pointer for this reason.
  std::unique_ptr<i_file> owned(reader);
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kPiece]);
  if (!buffer) return Common::Detail::OutOfMemoryError();
  return WindowsRecords(processor, reader, target, progress, buffer.get());
}

// ---- restore: the processor ---------------------------------------------------------------

namespace RestoreHelpers {

RestoreChunkProcessor::~RestoreChunkProcessor() = default;

// By default every record is refused as not supported, which makes WindowsRecords use its built-in
// handling; overrides can claim records.
Common::Error RestoreChunkProcessor::ProcessWinntStream(const winnt_stream_header&, i_file*, ro_file*,
                                                        BackupProgress*) {
  return Error(Common::kErrorNotSupported, MessageId::NotSupported, kSource.At("ProcessWinntStream", 1328));
}

// Only dir and name are set; every other target_ field keeps its declared default.
CommonRestoreChunkProcessor::CommonRestoreChunkProcessor(o_dir* dir, const char16_t* name) noexcept {
  target_.dir = dir;
  target_.name = name;
}

// The open file is deleted first. An entry this processor created is then removed, unless it is a
// directory, if a failure is still recorded; the removal's own error is dropped.
// AskSecurityWriting's ignore answer clears the failure and so keeps the entry.
CommonRestoreChunkProcessor::~CommonRestoreChunkProcessor() {
  delete target_.file;
  target_.file = nullptr;
  if (target_.kind != -1 && target_.kind != kFileTypeDirectory && target_.recorded.Failed()) {
    target_.dir->Remove(target_.name);
    target_.dir->TakePendingError();
  }
}

// The latest recorded error replaces the earlier one, and recording a success clears it; the
// destructor and DoRestore read this state.
Common::Error CommonRestoreChunkProcessor::Record(const Common::Error& error) noexcept {
  target_.recorded = error;
  return error;
}

// Creation is allowed only while nothing exists yet. Asking for a different kind afterwards
// records corruption, so one stream can never create two kinds of entry.
bool CommonRestoreChunkProcessor::MayCreate(int kind) {
  if (target_.kind == -1) return true;
  if (target_.kind != kind) Record(Corrupted("MayCreate", 1090));
  return false;
}

// Only directories pass acceptExisting, so an existing directory is reused while any other
// existing entry fails; the kind is stored only on success.
bool CommonRestoreChunkProcessor::TakeCreateResult(int kind, bool acceptExisting) {
  Error error = target_.dir->TakePendingError();
  if (error.Failed() && !(acceptExisting && error.GetCode() == Common::kErrorFileExists)) {
    Record(error);
    return false;
  }
  target_.kind = kind;
  return true;
}

// Runs the EntryCreated hook right after creation and records its failure.
bool CommonRestoreChunkProcessor::EntryReady() {
  const Error error = EntryCreated();
  if (!error.Failed()) return true;
  Record(error);
  return false;
}

// Both hooks succeed by default; FinishEntry runs last in DoRestore, only while nothing has
// failed.
Common::Error CommonRestoreChunkProcessor::EntryCreated() { return Common::SuccessError(); }
Common::Error CommonRestoreChunkProcessor::FinishEntry() { return Common::SuccessError(); }

bool CommonRestoreChunkProcessor::CreateDirectory() {
  if (target_.kind == kFileTypeDirectory) return true;
  if (!MayCreate(kFileTypeDirectory)) return false;
  target_.dir->CreateDir(target_.name, nullptr);
  return TakeCreateResult(kFileTypeDirectory, true) && EntryReady();
}

bool CommonRestoreChunkProcessor::CreateFile() {
  if (target_.kind == kFileTypeRegular) return true;
  if (!MayCreate(kFileTypeRegular)) return false;
  target_.file = target_.dir->Create(target_.name, kFileLockWhole, nullptr);
  const bool result = TakeCreateResult(kFileTypeRegular, false);
  // The file pointer and the result must agree. A missing file with a success result is turned
  // into a create error and the kind reset; a file with a failure result keeps the file for the
  // destructor to delete.
  if ((target_.file != nullptr) != result) {
    Common::OnAssertionFailed("(FileTarget != 0) == result", kAssertFile, 964);
    if (target_.file == nullptr) {
      target_.kind = -1;
      Record(Error(Common::kErrorFileCreate, MessageId::FileCreateError, kSource.At("CreateFile", 964)));
      return false;
    }
  }
  return result && EntryReady();
}

bool CommonRestoreChunkProcessor::CreateNode(std::uint32_t kind, std::uint32_t major, std::uint32_t minor) {
  if (target_.kind == static_cast<int>(kind)) return true;
  if (!MayCreate(static_cast<int>(kind))) return false;
  // A record without a known mode creates the node private to its owner.
  const std::uint32_t mode = node_[4] == 0xFFFFFFFFu ? 0600 : node_[4];
  target_.dir->CreateDeviceNode(target_.name, kind, mode, major, minor);
  return TakeCreateResult(static_cast<int>(kind), false) && EntryReady();
}

bool CommonRestoreChunkProcessor::CreateLink(const char16_t* target) {
  if (target_.kind == kFileTypeSymLink) return true;
  if (!MayCreate(kFileTypeSymLink)) return false;
  target_.dir->CreateSymLink(target_.name, target);
  return TakeCreateResult(kFileTypeSymLink, false) && EntryReady();
}

// The head's five words land in node_: length, kind, owner, group and mode, as BackupSteps writes
// them. A record of only a head can still create fifos, sockets, files and directories, but
// devices and links then lack their data and are corrupt.
Common::Error CommonRestoreChunkProcessor::ReadNodeRecord(i_file* reader) {
  std::uint8_t head[kNodeRecordHead];
  reader->Read(head, sizeof head);
  if (reader->HasPendingError()) return Record(reader->TakePendingError());
  for (int i = 0; i < 5; ++i) node_[i] = Get32(head + 4 * i);
  const std::uint32_t length = node_[0];
  const std::uint32_t kind = node_[1];
  if (length <= kNodeRecordHead) {
    switch (kind) {
      case kFileTypeFifo:
      case kFileTypeSocket: CreateNode(kind, 0, 0); break;
      case kFileTypeCharDevice:
      case kFileTypeBlockDevice: Record(Corrupted("ProcessChunk", 1288)); break;
      case kFileTypeSymLink: Record(Corrupted("ProcessChunk", 1305)); break;
      case kFileTypeRegular:
      case 6: CreateFile(); break;
      case kFileTypeDirectory: CreateDirectory(); break;
      default:
        // An unknown kind asserts and then falls back to a regular file, but only if nothing was
        // created yet.
        Common::OnAssertionFailed("!\"What type is it? You shall create this item.\"", kAssertFile, 1314);
        if (target_.kind == -1) CreateFile();
        break;
    }
    return target_.recorded;
  }
  // The extra data is read whole: its length is capped by the largest valid record.
  if (length > kNodeRecordMax) return Record(Corrupted("ProcessChunk", 1270));
  // length lies between just above the head size and kNodeRecordMax here, so extraLength is at
  // least 1.
  const std::uint32_t extraLength = length - kNodeRecordHead;
  std::unique_ptr<std::uint8_t[]> extra(new (std::nothrow) std::uint8_t[extraLength]);
  if (!extra) return Record(Common::Detail::OutOfMemoryError());
  reader->Read(extra.get(), extraLength);
  if (reader->HasPendingError()) return Record(reader->TakePendingError());
  switch (kind) {
    case kFileTypeCharDevice:
    case kFileTypeBlockDevice:
      if (extraLength < 8) return Record(Corrupted("ProcessChunk", 1290));
      CreateNode(kind, Get32(extra.get()), Get32(extra.get() + 4));
      break;
    case kFileTypeFifo:
    case kFileTypeSocket: CreateNode(kind, 0, 0); break;
    case kFileTypeSymLink: {
      // The target's length must lie inside the record.
      if (extraLength < 2) return Record(Corrupted("ProcessChunk", 1306));
      // For example, with extraLength 10 a count of 4 needs 2 + 8 = 10 bytes and fits, while a
      // count of 5 needs 12 and is corrupt.
      const std::uint32_t units = extra[0] | static_cast<std::uint32_t>(extra[1]) << 8;
      if (2 + 2 * units > extraLength) return Record(Corrupted("ProcessChunk", 1306));
      std::u16string text(units, u'\0');
      for (std::uint32_t i = 0; i < units; ++i)
        text[i] = static_cast<char16_t>(extra[2 + 2 * i] | extra[3 + 2 * i] << 8);
      // An empty target or one with an embedded NUL cannot be passed on as a C string and is
      // rejected.
      if (text.empty() || text.find(u'\0') != std::u16string::npos) return Record(Corrupted("ProcessChunk", 1306));
      CreateLink(text.c_str());
      break;
    }
    case kFileTypeRegular:
    case 6: CreateFile(); break;
    case kFileTypeDirectory: CreateDirectory(); break;
    default:
      Common::OnAssertionFailed("!\"What type is it? You shall create this item.\"", kAssertFile, 1314);
      if (target_.kind == -1) CreateFile();
      break;
  }
  return target_.recorded;
}

// reader is taken by reference because the Windows stream path takes ownership and nulls it, so
// DoRestore's delete of it does nothing.
Common::Error CommonRestoreChunkProcessor::ProcessChunk(std::uint8_t kind, i_file*& reader,
                                                        const restore_stream& stream) {
  switch (kind) {
    case kChunkAttributes: {
      std::uint8_t word[4];
      reader->Read(word, 4);
      if (reader->HasPendingError()) return Record(reader->TakePendingError());
      attributes_ = Get32(word);
      // The directory bit creates the directory at once; the full attribute word is applied later
      // by DoRestore.
      if ((attributes_ & kAttributeDirectory) != 0) CreateDirectory();
      return target_.recorded;
    }
    case kChunkWindowsStream:
    case kChunkContents: {
      // Contents create a regular file if nothing exists; when another kind already exists there
      // is no file, and the chunk is left unread.
      if (target_.kind == -1 && !CreateFile()) return target_.recorded;
      if (target_.file == nullptr) return target_.recorded;
      if (kind == kChunkContents) {
        Record(RestorePlainStream(reader, target_.file, std::numeric_limits<std::uint64_t>::max(), stream.progress));
      } else {
        i_file* taken = reader;
        reader = nullptr;
        Record(RestoreWindowsStream(*this, taken, target_.file, stream.progress));
      }
      if (!target_.recorded.Failed()) {
        // The file is flushed only after a successful copy, and the flush result replaces the
        // recorded state.
        target_.file->Flush();
        Record(target_.file->TakePendingError());
      }
      return target_.recorded;
    }
    case kChunkNoContent:
      // A no-content chunk is refused if it arrives before any entry exists; otherwise it changes
      // nothing.
      if (target_.kind == -1)
        return Record(Error(Common::kErrorNotSupported, MessageId::NotSupported, kSource.At("ProcessChunk", 1236)));
      return Common::SuccessError();
    case kChunkTimes: {
      // With kChunkFlagIgnoreTimes the chunk is not read at all; DoRestore deletes its reader
      // either way.
      if ((stream.flags & kChunkFlagIgnoreTimes) != 0) return Common::SuccessError();
      std::uint8_t times[16];
      reader->Read(times, 16);
      if (reader->HasPendingError()) return Record(reader->TakePendingError());
      modifyTime_ = static_cast<std::int64_t>(Get64(times));
      creationTime_ = static_cast<std::int64_t>(Get64(times + 8));
      return Common::SuccessError();
    }
    case kChunkNode: return ReadNodeRecord(reader);
    // Unknown chunk kinds are accepted and left unread.
    default: return Common::SuccessError();
  }
}

// The directory path is only available when the target directory is also an i_dir; the name is
// appended directly with no separator added.
String CommonRestoreChunkProcessor::EntryPathForQuestion() {
  String path;
  auto* dir = dynamic_cast<i_dir*>(target_.dir);
  const char16_t* dirPath = dir != nullptr ? dir->GetDirPath() : nullptr;
  if (dirPath != nullptr) path = dirPath;
  if (target_.name != nullptr) path += target_.name;
  return path;
}

// Without a progress object the answer is ignore, so the failure is dropped and the entry kept; a
// retry answer asserts and keeps the failure.
Common::Error CommonRestoreChunkProcessor::AskSecurityWriting(const restore_stream& stream) {
  int answer = kSecurityIgnore;
  if (stream.progress != nullptr) {
    Error question(Common::kErrorSecurityOpen, MessageId::SecurityOpenError, kSource.At("Ask4SecurityWriting", 918));
    question.AddReason(target_.recorded);
    answer = stream.progress->AskSecurity(question, EntryPathForQuestion().c_str());
  }
  switch (answer) {
    case kSecurityIgnore:
      // The caller chose to keep the entry as it is: the failure no longer removes it.
      target_.recorded = Common::SuccessError();
      return Common::SuccessError();
    case kSecurityRetry:
      Common::OnAssertionFailed("false", kAssertFile, 1180);
      return target_.recorded;
    default: return target_.recorded;
  }
}

// Feeds chunks to ProcessChunk until the source runs dry, then makes sure an entry exists (a
// stream with no creating chunk yields an empty regular file). Attributes, times, owner and
// permissions are then applied in that order. Directory setters that report kErrorNotSupported are
// ignored, while a failure to set file times is always recorded.
Common::Error CommonRestoreChunkProcessor::DoRestore(const restore_stream& stream) {
  if (stream.source == nullptr)
    return Record(Error(Common::kErrorFileRead, MessageId::FileReadError, kSource.At("DoRestore", 1132)));
  for (;;) {
    // Failures recorded inside ProcessChunk without being returned also stop the loop here.
    if (target_.recorded.Failed()) return target_.recorded;
    if (stream.progress != nullptr && stream.progress->IsCanceled()) return Record(Canceled("DoRestore", 1139));
    std::uint8_t kind = 0;
    i_file* reader = stream.source->NextChunk(kind);
    if (reader == nullptr) break;
    Error result = ProcessChunk(kind, reader, stream);
    // Each reader is deleted after its chunk; a reader taken by the Windows stream path is null by
    // now.
    delete reader;
    if (result.Failed()) return Record(result);
  }
  if (target_.recorded.Failed()) return target_.recorded;
  if (target_.kind == -1 && !CreateFile()) return target_.recorded;

  auto keepUnlessSupported = [this](const Error& error) {
    if (error.Failed() && error.GetCode() != Common::kErrorNotSupported) Record(error);
  };
  if (attributes_ != 0xFFFFFFFFu) {
    target_.dir->SetDOSAttributes(target_.name, attributes_);
    keepUnlessSupported(target_.dir->TakePendingError());
  }
  if (modifyTime_ != 0 || creationTime_ != 0) {
    // A zero modify time falls back to the creation time, and access time follows it: with modify
    // 0 and creation 5, all three become 5.
    const std::int64_t modify = modifyTime_ != 0 ? modifyTime_ : creationTime_;
    if (target_.file != nullptr) {
      file_times_request times;
      times.code = kRequestSetTimes;
      times.modifyTime = modify;
      times.otherTime = creationTime_;
      times.accessTime = modify;
      target_.file->IOCTL(&times);
      Error error = target_.file->TakePendingError();
      if (error.Failed()) Record(error);
    } else {
      dir_times_request times;
      times.code = kRequestSetEntryTimes;
      times.name = target_.name;
      times.modifyTime = modify;
      times.otherTime = creationTime_;
      times.accessTime = modify;
      target_.dir->IOCTL(&times);
      keepUnlessSupported(target_.dir->TakePendingError());
    }
  }
  // The length word read by ReadNodeRecord reaching the head size marks that a node record
  // arrived; owner and mode are applied only then.
  const bool nodeRecord = node_[0] >= kNodeRecordHead;
  if (nodeRecord && !target_.recorded.Failed()) {
    target_.dir->SetUnixOwner(target_.name, node_[2], node_[3]);
    keepUnlessSupported(target_.dir->TakePendingError());
  }
  // An unknown mode (all ones) is left alone rather than set as every permission bit.
  if (nodeRecord && !target_.recorded.Failed() && node_[4] != 0xFFFFFFFFu) {
    target_.dir->SetUnixPermissions(target_.name, node_[4]);
    keepUnlessSupported(target_.dir->TakePendingError());
  }
  // Without a record, a failure so far is not one of the last step's.
  if (!nodeRecord && target_.recorded.Failed()) return target_.recorded;
  // The finish hook runs only when nothing has failed, and its kErrorNotSupported is ignored.
  if (!target_.recorded.Failed()) keepUnlessSupported(FinishEntry());
  // A failure left at this point goes to the security question, which may clear it.
  if (target_.recorded.Failed()) return AskSecurityWriting(stream);
  return Common::SuccessError();
}

}  // namespace RestoreHelpers
