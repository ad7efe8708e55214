#pragma once
// What a library's drive holds, asked before a tape moves, and whether that makes it another
// drive than the one the library has in the drive slot that reports its serial number (a drive
// of another host with the same placeholder serial, or drives swapped without the library
// knowing). A tape from a storage slot goes into a drive slot only when the drive here is found
// empty.
#include <string>
#include <string_view>

#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/media_type.h"
#include "tarnveld/rsm/mtx/include/slot.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"

namespace Hcl {

// What the drive answered when asked whether it holds a cartridge.
struct DriveAnswer {
  // Found empty: a LOAD answered "medium not present" (2/3A), or TEST UNIT READY did and the drive
  // does not take LOAD at all (5/20/xx). Any other answer, and an answer that cannot tell (a
  // hardware error, a time-out, another ILLEGAL REQUEST, not ready after the usual wait), counts
  // as a cartridge.
  bool empty = false;
  // An answer said GOOD (a LOAD that succeeded too), ASC 30h (a medium is installed) or 2/3A/04
  // (medium not present, its auxiliary memory accessible: the cartridge is in, not loaded): the
  // drive surely holds a cartridge.
  bool sure = false;
  // A LOAD was sent that may have loaded a tape: not one that answered "medium not present" or
  // was refused (ILLEGAL REQUEST), which loaded nothing.
  bool loadedToAsk = false;
};

// TEST UNIT READY; a drive that is not ready gets a plain LOAD when `mayLoad`, but not when it
// answers that it holds a cleaning cartridge (2/30/03), which a load would set to work. An
// ABORTED COMMAND or UNIT ATTENTION answer is asked once more. Never throws: a question that
// fails cannot tell.
DriveAnswer AskWhatTheDriveHolds(Mtx::Drive& drive, bool mayLoad);

// Whether a medium-memory barcode names another tape than the slot's volume tag: trailing blanks
// and NUL bytes dropped, both non-empty, and, compared without regard to case, neither the start
// of the other (a label with or without its media suffix is the same tape).
bool NamesAnotherTape(std::string_view volumeTag, std::string_view memoryBarcode);

// A tape that a LOAD sent only to ask may have loaded, to be unloaded again once the test is done
// with the drive, unless the tape left the drive meanwhile.
class TapeLoadedToAsk {
 public:
  TapeLoadedToAsk(const TestRunner& runner, const Scsi::DeviceIdentifier& drive) : runner_(runner), drive_(drive) {}

  void Note(const DriveAnswer& answer) { pending_ = pending_ || answer.loadedToAsk; }
  // The tape left the drive: there is nothing to unload any more.
  void Forget() { pending_ = false; }
  // Unloads the tape when one is pending, with an INFO line; a failure is an ERROR line of the
  // running section, or a WARN line outside one. Whether nothing failed.
  bool Unload();

 private:
  const TestRunner& runner_;
  const Scsi::DeviceIdentifier& drive_;
  bool pending_ = false;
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
// that names another tape than the slot's volume tag. A load to unload again is noted in `loaded`.
NotTheSlotsDrive AskDriveInSlot(const TestRunner& runner, const Scsi::DeviceIdentifier& drive, Mtx::DriveSlot& slot,
                                bool slotFull, Mtx::MediaType slotType, TapeLoadedToAsk& loaded);

// After the cartridge of the slot was set aside: the drive asked again, a load allowed now. A
// drive not found empty is not the slot's.
NotTheSlotsDrive AskDriveAfterSetAside(const TestRunner& runner, const Scsi::DeviceIdentifier& drive,
                                       TapeLoadedToAsk& loaded);

// What a move proved: the library reported the tape of the drive slot moved out while the drive
// here still holds a tape; or the drive here did not get a tape the library moved from storage
// into the drive slot, even after a load.
NotTheSlotsDrive KeptATapeAfterTheMoveOut();
NotTheSlotsDrive DidNotGetTheMountedTape();

}  // namespace Hcl
