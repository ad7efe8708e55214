#pragma once
// What a library's drive holds, asked before a tape moves, and whether that makes it another
// drive than the one the library has in the drive slot that reports its serial number (a drive
// of another host with the same placeholder serial, or drives swapped without the library
// knowing). A tape goes into a drive slot only when the drive here is found empty.
#include <memory>
#include <string>
#include <cstdint>
#include <string_view>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/media_type.h"
#include "tarnveld/rsm/mtx/include/slot.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"

namespace Hcl {

// What the drive answered when asked whether it holds a cartridge.
struct DriveAnswer {
  // Found empty: TEST UNIT READY answered "medium not present" (2/3A/xx), and so did the LOAD
  // or refused it as a command the drive does not take (ILLEGAL REQUEST). Any other answer,
  // and an answer that cannot tell (a hardware error, a time-out, not ready after the usual
  // wait), counts as a cartridge.
  bool empty = false;
  // The drive was ready, a LOAD succeeded, or an answer said a medium is installed (ASC 30h):
  // it surely holds a cartridge.
  bool sure = false;
  // A LOAD was sent and the drive was not found empty: a tape may be loaded only for asking.
  bool loadSent = false;
};

// TEST UNIT READY; a drive that is not ready gets a LOAD when `mayLoad`, but not when it answers
// that it holds a cleaning cartridge (2/30/03), which a load would set to work. Never throws:
// a question that fails counts as a cartridge.
DriveAnswer AskWhatTheDriveHolds(Mtx::Drive& drive, bool mayLoad);

// Whether a medium-memory barcode names another tape than the slot's volume tag: trailing blanks
// and NUL bytes dropped, both non-empty, and, compared without regard to case, neither the start
// of the other (a label with or without its media suffix is the same tape).
bool NamesAnotherTape(std::string_view volumeTag, std::string_view memoryBarcode);

// The line that follows the error of a failed unload of such a tape.
extern const char kUnloadFailed[];

// A tape that a LOAD sent only to ask may have loaded. It is unloaded again by Unload, or, when
// an error ends the test outside a section, as that error passes.
class TapeLoadedToAsk {
 public:
  TapeLoadedToAsk(const TestRunner& runner, const Scsi::DeviceIdentifier& drive);
  ~TapeLoadedToAsk();
  TapeLoadedToAsk(const TapeLoadedToAsk&) = delete;
  TapeLoadedToAsk& operator=(const TapeLoadedToAsk&) = delete;

  // Takes the answer of a question: a LOAD sent to a drive not found empty leaves a tape to unload.
  void Note(const DriveAnswer& answer) { pending_ = pending_ || answer.loadSent; }
  bool Pending() const { return pending_; }
  // Unloads the tape when one is pending, with an INFO line; the error of a failed unload, which
  // leaves it pending no more.
  Common::Error Unload();

 private:
  const TestRunner& runner_;
  const Scsi::DeviceIdentifier& drive_;
  bool pending_ = false;
  int exceptions_;
};

// Why a drive is not the one the library has in its drive slot; both empty for the slot's drive.
struct NotTheSlotsDrive {
  std::string whySpared;  // the warning of the sections that would erase or write its tape
  std::string whyNoMove;  // why the sections that would move a tape fail
  bool Is() const { return !whyNoMove.empty(); }
};

// Asks the drive (a load allowed unless the slot reports a cartridge other than data, which is
// set aside first) and judges it against its slot: reported empty while the drive is not found
// empty; holding a data cartridge while the drive is found empty; or a medium-memory barcode
// that names another tape than the slot's volume tag. A pending load is noted in `loaded`.
NotTheSlotsDrive AskDriveInSlot(const TestRunner& runner, const Scsi::DeviceIdentifier& drive, Mtx::DriveSlot& slot,
                                bool slotFull, Mtx::MediaType slotType, TapeLoadedToAsk& loaded);

// After the cartridge of the slot was set aside: the drive asked again, a load allowed now. A
// drive not found empty is not the slot's.
NotTheSlotsDrive AskDriveAfterSetAside(const TestRunner& runner, const Scsi::DeviceIdentifier& drive,
                                       TapeLoadedToAsk& loaded);

// Inside a section, just before a tape goes from storage slot `from` into the drive slot: the
// section fails unless the drive is found empty. A tape loaded only for this question is
// unloaded again.
void RequireEmptyDrive(Mtx::Drive& drive, std::uint32_t from);

// Only a data cartridge or one of unspecified type is used for the data tests.
bool IsDataCartridge(Mtx::MediaType type);

}  // namespace Hcl
