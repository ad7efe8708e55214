// The resource archive: the input as the archive file (a zip archive, or an ELF file
// with the archive as its section ".zip"), opened by the zip reader, listed, and every
// member read, by position and by the names the product asks for.
#include <memory>
#include <vector>

#include "core/file/zipfile.h"
#include "fuzz/memory_file.h"
#include "fuzz/support.h"

namespace {

// A member may inflate to far more than the archive; reading stops here.
constexpr std::uint64_t kMaxMemberRead = 1 << 20;

void ReadMember(si_file* member) {
  if (member == nullptr) return;
  std::unique_ptr<si_file> file(member);
  file->Size();
  std::vector<std::uint8_t> buffer(16384);
  std::uint64_t total = 0;
  while (!file->HasPendingError() && total < kMaxMemberRead) {
    std::uint64_t count = 0;
    file->Read(buffer.data(), buffer.size(), count);
    if (count == 0) break;
    total += count;
  }
  if (file->HasPendingError()) Fuzz::RefusalText(file->TakePendingError());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  std::unique_ptr<si_dir> archive(OpenZipArchive(Fuzz::MemoryFileOf(data, size).release()));
  if (!archive) return 0;
  ReadMember(archive->OpenI(u"brenvik_tape_hcl_static.msg", kFileLockNone));
  ReadMember(archive->OpenI(u"tape_devices.xml", kFileLockNone));
  std::unique_ptr<i_dir::iterator> it(archive->GetIterator());
  for (int i = 0; it && !it->HasPendingError() && i < 256; ++i) {
    it->GetName();
    it->GetSize();
    it->GetType();
    it->GetModifyTime();
    ReadMember(archive->OpenI(it.get(), kFileLockNone));
    it->Next();
  }
  if (archive->HasPendingError()) Fuzz::RefusalText(archive->TakePendingError());
  return 0;
}
