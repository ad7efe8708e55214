#include "tarnveld/rsm/mtx/hcl/drive_in_slot.h"

#include <algorithm>
#include <exception>
#include <ostream>

#include "core/common/messages.h"
#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/mtx/include/drive.h"

namespace Hcl {

namespace {

constexpr std::uint8_t kNotReady = 0x02;
constexpr std::uint8_t kIllegalRequest = 0x05;
constexpr std::uint8_t kMediumNotPresent = 0x3A;

bool MediumNotPresent(const Scsi::SENSE_DATA& sense) {
  return sense.HasSense() && sense.SenseKey() == kNotReady && sense.Asc() == kMediumNotPresent;
}

// "Incompatible medium installed" (ASC 30h) of any kind, a cleaning cartridge among them: a
// medium is there, whatever the drive can do with it.
bool MediumInstalled(const Scsi::SENSE_DATA& sense) { return sense.HasSense() && sense.Asc() == 0x30; }

bool CleaningCartridge(const Scsi::SENSE_DATA& sense) {
  return MediumInstalled(sense) && sense.SenseKey() == kNotReady && sense.Ascq() == 0x03;
}

const char kUnloadLine[] = "Unloading the drive's tape, which was loaded only to see whether the drive holds one.";

// A barcode as the comparison sees it: without the blanks and NUL bytes that pad it.
std::string_view Unpadded(std::string_view text) {
  const std::size_t end = text.find_last_not_of(std::string_view(" \0", 2));
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

char Folded(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

const char kUnloadFailed[] =
    "Failed to unload the drive's tape, which was loaded only to see whether the drive holds one.";

bool IsDataCartridge(Mtx::MediaType type) {
  return type == Mtx::MediaType::Data || type == Mtx::MediaType::Unspecified;
}

DriveAnswer AskWhatTheDriveHolds(Mtx::Drive& drive, bool mayLoad) {
  DriveAnswer answer;
  Scsi::SENSE_DATA ready;
  try {
    ready = drive.TestUnitReady();
  } catch (const Common::Error&) {
    return answer;  // cannot tell
  }
  answer.sure = !ready.HasSense() || MediumInstalled(ready);
  if (!ready.HasSense()) return answer;
  if (!mayLoad || CleaningCartridge(ready)) return answer;
  answer.loadSent = true;
  Scsi::SENSE_DATA load;
  try {
    load = drive.TryLoadMedia();
  } catch (const Common::Error&) {
    return answer;  // a time-out or a failed request: the load may still go on
  }
  if (!load.HasSense() || MediumInstalled(load)) {
    answer.sure = true;
  } else if (MediumNotPresent(ready) && (MediumNotPresent(load) || load.SenseKey() == kIllegalRequest)) {
    answer.empty = true;
    answer.loadSent = false;
  }
  return answer;
}

bool NamesAnotherTape(std::string_view volumeTag, std::string_view memoryBarcode) {
  const std::string_view tag = Unpadded(volumeTag);
  const std::string_view barcode = Unpadded(memoryBarcode);
  if (tag.empty() || barcode.empty()) return false;
  const std::size_t common = std::min(tag.size(), barcode.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (Folded(tag[i]) != Folded(barcode[i])) return true;
  }
  return false;
}

TapeLoadedToAsk::TapeLoadedToAsk(const TestRunner& runner, const Scsi::DeviceIdentifier& drive)
    : runner_(runner), drive_(drive), exceptions_(std::uncaught_exceptions()) {}

TapeLoadedToAsk::~TapeLoadedToAsk() {
  if (!pending_ || std::uncaught_exceptions() <= exceptions_) return;
  // An error ends the run outside any section: the tape is unloaded as it passes, and a failed
  // unload is told before the error itself.
  try {
    const Common::Error error = Unload();
    if (error.Failed()) Warn(nullptr) << Common::Utf16ToUtf8(Common::FormatErrorText(error)) << kUnloadFailed << std::endl;
  } catch (...) {
  }
}

Common::Error TapeLoadedToAsk::Unload() {
  if (!pending_) return Common::SuccessError();
  pending_ = false;
  Info(CurrentSection) << kUnloadLine << std::endl;
  Guarded([&] { runner_.computer->GetDrive(drive_)->UnloadMedia(); });
  return LastError;
}

NotTheSlotsDrive AskDriveInSlot(const TestRunner& runner, const Scsi::DeviceIdentifier& id, Mtx::DriveSlot& slot,
                                bool slotFull, Mtx::MediaType slotType, TapeLoadedToAsk& loaded) {
  NotTheSlotsDrive result;
  const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
  // A cartridge other than data in the slot gets no load: a load would set it to work. It is
  // set aside first, and the drive asked again.
  const DriveAnswer answer = AskWhatTheDriveHolds(*drive, !slotFull || IsDataCartridge(slotType));
  loaded.Note(answer);
  if (!slotFull) {
    if (answer.empty) return result;
    if (answer.sure) {
      result.whySpared =
          "The drive holds a tape that the library does not report in its drive slot, which is not erased or "
          "written to.";
      result.whyNoMove =
          "The drive holds a tape, but the library reports its drive slot as empty. The drive is not the one in "
          "that slot; no tape is moved.";
    } else {
      result.whySpared =
          "The drive cannot tell whether it holds a tape, and the library reports its drive slot as empty; a tape "
          "in the drive is not erased or written to.";
      result.whyNoMove =
          "The drive cannot tell whether it holds a tape, and the library reports its drive slot as empty. The "
          "drive may not be the one in that slot; no tape is moved.";
    }
    return result;
  }
  if (answer.empty) {
    if (!IsDataCartridge(slotType)) return result;
    result.whySpared =
        "The library reports a tape in the drive slot, but the drive has none, even after a load. The drive is not "
        "the one in that slot.";
    result.whyNoMove =
        "The library reports a tape in the drive slot, but the drive has none, even after a load. The drive is not "
        "the one in that slot; no tape is moved.";
    return result;
  }
  std::string tag, barcode;
  try {
    tag = slot.GetMedia()->GetBarcode();
    if (const std::unique_ptr<Mtx::MediaAttributes> attributes = drive->GetMediaAttributes()) {
      barcode = attributes->GetBarcode();
    }
  } catch (const Common::Error&) {
    // A barcode that cannot be read is unknown, and changes nothing.
  }
  if (NamesAnotherTape(tag, barcode)) {
    const std::string held = "'" + EscapeDeviceText(Unpadded(barcode)) + "'";
    const std::string reported = "'" + EscapeDeviceText(Unpadded(tag)) + "'";
    result.whySpared = "The drive holds the tape " + held + ", but the library reports the tape " + reported +
                       " in its drive slot; the tape is not erased or written to.";
    result.whyNoMove = "The drive holds the tape " + held + ", but the library reports another tape in its drive "
                       "slot, " + reported + ". The drive is not the one in that slot; no tape is moved.";
  }
  return result;
}

NotTheSlotsDrive AskDriveAfterSetAside(const TestRunner& runner, const Scsi::DeviceIdentifier& id,
                                       TapeLoadedToAsk& loaded) {
  NotTheSlotsDrive result;
  const DriveAnswer answer = AskWhatTheDriveHolds(*runner.computer->GetDrive(id), true);
  loaded.Note(answer);
  if (answer.empty) return result;
  result.whySpared =
      "The drive is not empty after the library took the cartridge out of its drive slot; a tape in the drive is "
      "not erased or written to.";
  result.whyNoMove =
      "The drive is not empty after the library took the cartridge out of its drive slot. The drive is not the one "
      "in that slot; the cartridge goes back and no other tape is moved.";
  return result;
}

void RequireEmptyDrive(Mtx::Drive& drive, std::uint32_t from) {
  const DriveAnswer answer = AskWhatTheDriveHolds(drive, true);
  if (answer.empty) return;
  FatalError fatal;
  if (answer.loadSent) {
    Info(CurrentSection) << kUnloadLine << std::endl;
    Guarded([&] { drive.UnloadMedia(); });
    if (LastError.Failed()) fatal << LastError << std::endl << kUnloadFailed << std::endl;
  }
  fatal << "The drive is not found empty, so no tape is moved into it from slot '" << from << "'.";
  throw fatal;
}

}  // namespace Hcl
