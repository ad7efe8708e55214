// A tape written by anyone: the input becomes the contents of the cartridge in a drive of
// the virtual tape library, and the product's drive over the tape driver, the analysis
// and the archive reader read it.
//
// Input layout, repeated: a 16-bit little-endian length, then that many bytes of one
// block; the length 0xFFFF is a filemark instead. A last length that runs past the end
// takes the bytes that are left.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/backup/tape_device.h"
#include "core/backup/tape_reader.h"
#include "fuzz/support.h"
#include "tools/vtl/vtl.h"

namespace {

constexpr const char* kLibrary = R"({
  "name": "fuzz",
  "drives": [{"st": 0, "sg": 0, "vendor": "VIRTUAL", "product": "ULTRIUM-6", "revision": "0106",
              "serial": "VFUZ000001", "densities": ["LTO-6"]}],
  "cartridges": [{"barcode": "FUZ001L6", "drive": 0, "loaded": true, "capacity": 16777216}]
})";
constexpr std::uint16_t kFilemark = 0xFFFF;
constexpr std::size_t kMaxObjects = 512;
// Reading stops after this many bytes of archive: a small tape may claim a huge one.
constexpr std::uint64_t kMaxRead = 1 << 20;

std::vector<vtl::TapeObject> Decode(const std::uint8_t* data, std::size_t size) {
  std::vector<vtl::TapeObject> objects;
  std::size_t at = 0;
  while (at + 2 <= size && objects.size() < kMaxObjects) {
    const std::uint16_t length = static_cast<std::uint16_t>(data[at] | data[at + 1] << 8);
    at += 2;
    vtl::TapeObject object;
    if (length == kFilemark) {
      object.filemark = true;
    } else {
      const std::size_t n = std::min<std::size_t>(length, size - at);
      object.data.assign(reinterpret_cast<const char*>(data + at), n);
      at += n;
    }
    objects.push_back(std::move(object));
  }
  return objects;
}

std::shared_ptr<backupmedia::TapeDrive> NewDrive() {
  backupmedia::TapeDriveRecord record;
  std::strcpy(record.devicePath, "/dev/nst0");
  std::unique_ptr<backupmedia::TapeDrive> drive;
  backupmedia::CreateOSTapeDrive(record, 0, drive);
  return std::shared_ptr<backupmedia::TapeDrive>(std::move(drive));
}

void ReadArchive(backupmedia::TapeArchiveReader& reader) {
  const std::uint64_t size = reader.Size();
  std::vector<std::uint8_t> buffer(65536);
  std::uint64_t total = 0;
  while (!reader.HasPendingError() && total < std::min(size, kMaxRead)) {
    std::uint64_t done = 0;
    reader.Read(buffer.data(), buffer.size(), done);
    if (done == 0) break;
    total += done;
  }
  reader.TakePendingError();

  backupmedia::get_archive_id_ioctl id;
  id.code = backupmedia::kRequestGetArchiveId;
  reader.IOCTL(&id);
  backupmedia::get_volume_bounds_ioctl bounds;
  bounds.code = backupmedia::kRequestGetVolumeBounds;
  reader.IOCTL(&bounds);
  reader.TakePendingError();

  // The last bytes, then every boundary in turn, as a restore walks the archive.
  reader.SeekEnd(-4096);
  std::uint64_t done = 0;
  reader.Read(buffer.data(), 4096, done);
  reader.TakePendingError();
  reader.Seek(0);
  for (int i = 0; i < 16 && !reader.HasPendingError(); ++i) {
    backupmedia::set_next_boundary_ioctl next;
    next.code = backupmedia::kRequestNextBoundary;
    next.toFirst = i == 0;
    reader.IOCTL(&next);
    reader.Read(buffer.data(), 512, done);
  }
  if (reader.HasPendingError()) Fuzz::RefusalText(reader.TakePendingError());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > Fuzz::kMaxInput) return -1;
  // Nothing here sleeps: the virtual clock stays off, as it would also move libFuzzer's clocks.
  static const bool loaded = [] {
    vtl::SetFastTime(false);
    vtl::LoadLibraryText(kLibrary, "fuzz");
    return true;
  }();
  (void)loaded;
  vtl::SetTapeContents("FUZ001L6", Decode(data, size));

  Common::Error error;
  std::unique_ptr<backupmedia::TapeArchiveReader> reader = backupmedia::CreateTapeArchiveReader(NewDrive(), nullptr, error, nullptr);
  if (!reader) {
    Fuzz::RefusalText(error);
    return 0;
  }
  ReadArchive(*reader);
  return 0;
}
