#pragma once
// What a library's drive holds, and whether that makes it another drive than the one the
// library has in the drive slot that reports its serial number (a drive of another host with
// the same placeholder serial, or drives swapped without the library knowing). One question
// decides what the drive holds wherever the test needs to know it; a tape from a storage slot
// goes into a drive slot only when the drive here is found empty.
#include <optional>
#include <string>

#include "tarnveld/rsm/mtx/hcl/medium_memory.h"
#include "tarnveld/rsm/mtx/hcl/moved_tapes.h"
#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/media_type.h"
#include "tarnveld/rsm/mtx/include/slot.h"
#include "tarnveld/rsm/scsi/include/sense.h"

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
  // A LOAD was sent to ask that may have loaded a tape: whatever it answered, a refusal (ILLEGAL
  // REQUEST) included, which a drive may answer after acting; not one that answered "medium not
  // present", nor one whose operation code the drive does not know (it takes no LOAD at all).
  bool loadedToAsk = false;
  // TEST UNIT READY answered GOOD: a cartridge was loaded already.
  bool ready = false;
  // TEST UNIT READY answered ASC 30h: a medium is installed, which the drive told without a LOAD.
  bool installed = false;
  // TEST UNIT READY answered 2/3A/04: a cartridge is in the drive, not loaded.
  bool unloaded = false;
};

// TEST UNIT READY; a drive that is not ready gets a plain LOAD when `mayLoad`, but not when its
// answer already says it holds a cartridge (ASC 30h, a cleaning cartridge among them, or 2/3A/04):
// a cartridge that no one has told to load is never loaded to find out that it is there. An answer
// that may pass (ABORTED COMMAND, UNIT ATTENTION, a hardware error, a request that failed, a
// time-out among them) is asked once more. Never throws on a device failure: a question that
// fails cannot tell.
DriveAnswer AskWhatTheDriveHolds(Mtx::Drive& drive, bool mayLoad);

// "Medium not present", but not with the medium's auxiliary memory accessible (which a cartridge
// in the drive, not loaded, answers): the drive holds no cartridge.
bool NoCartridge(const Scsi::SENSE_DATA& sense);

// What a drive slot reports: whether it holds a cartridge, the cartridge's medium type and its
// volume tag.
struct SlotReport {
  bool full = false;
  Mtx::MediaType type = Mtx::MediaType::Unspecified;
  // Without padding; empty without a volume tag, and when it cannot be read.
  std::string label;
  // False when the slot is full and its volume tag could not be read.
  bool labelRead = true;
};

// What the drive slot reports now: its fullness and, for a full slot, its cartridge's medium type
// and volume tag, each asked once more on an answer that may pass. Throws when the fullness or the
// medium type cannot be read; a volume tag that cannot be read leaves `labelRead` false.
SlotReport ReadDriveSlot(Mtx::DriveSlot& slot);

// The one question the drive-in-library test asks the drive here (AskWhatTheDriveHolds). Whether
// it may LOAD is decided here, from what the drive slot reports at that moment: no cartridge, or a
// data cartridge (a slot whose status cannot be read, read once more, gets no LOAD). A LOAD sent
// to ask is noted with the tape the library then reports in the drive slot (its volume tag and
// where it started), to unload it again once the test is done with the drive, and only that tape;
// an answer that finds the drive empty leaves nothing to unload. A drive whose tape was loaded
// when first asked keeps it loaded: a later LOAD only loads again what the test's own unload
// undid. A cartridge that the drive did not call ready, or tell installed, when first asked is
// erased and written by the tests only on proof that it is the slot's data tape
// (PrepareForTheTests).
class DriveQuestion {
 public:
  DriveQuestion(const TestRunner& runner, const Scsi::DeviceIdentifier& drive, Mtx::DriveSlot& slot,
                const MovedTapes& tapes)
      : runner_(runner), drive_(drive), slot_(slot), tapes_(tapes) {}

  // `slot`, when given, is what the drive slot reported just before (ReadDriveSlot); otherwise it
  // is read.
  DriveAnswer Ask(Mtx::Drive& drive, const std::optional<SlotReport>& slot = std::nullopt);
  // What the medium memory of the drive's cartridge delivered (ReadMediumMemory), read once for the
  // question's last answer.
  const MediumMemory& Memory(Mtx::Drive& drive);
  // Whether the drive's tests may use the cartridge of the question's last answer, made ready for
  // them. Only a cartridge that its drive called ready (GOOD) when first asked, or that it said is
  // installed without a LOAD (ASC 30h), is tested as found. Any other (held unloaded, loaded or
  // not by a LOAD sent to ask, whatever that LOAD answered, or in a drive whose answer failed) is
  // erased and written only on proof that it is the slot's data tape: the drive slot reported a
  // data cartridge with a volume tag, and a good answer of the medium memory gave a barcode that
  // names that tape (SameTape) and no cleaning or WORM medium type. A proven cartridge that the
  // drive holds unloaded gets a plain LOAD for the tests, noted as one sent to ask; a LOAD that
  // fails is an ERROR line with the drive's answer (of the running section; outside one, of the
  // run alone). Returns why the tests leave the cartridge alone, the sentence their erase and data
  // sections warn with, and then sends no LOAD; empty when they may use it.
  std::string PrepareForTheTests();
  // The tests leave the cartridge alone: the mount that puts it back into its drive sends it no
  // LOAD.
  bool LeftAlone() const { return leftAlone_; }
  // Whether a LOAD sent to ask, or for the tests, may have left a tape loaded.
  bool Pending() const { return loaded_.has_value(); }
  // Unloads the tape loaded to ask or for the tests, with an INFO line that says which, when it is
  // still there: in the slot's drive (`slotsDrive`), only while the library reports the same tape
  // in the drive slot as at the LOAD; in a drive that is not the slot's, whose tape no move
  // reaches, always. A failure is an ERROR line of the running section, or a WARN line outside
  // one. Whether nothing failed.
  bool Unload(bool slotsDrive);

 private:
  // What the library reports in the drive slot: whether it is full, the cartridge's volume tag,
  // and where that tape started as far as the test's moves tell.
  struct SlotTape {
    bool full = false;
    std::string label;
    const Mtx::Container* startedIn = nullptr;
    bool operator==(const SlotTape&) const = default;
  };
  // What `report` shows of the tape in the drive slot; nothing when it could not be read whole.
  std::optional<SlotTape> TapeIn(const std::optional<SlotReport>& report) const;
  // The same of what the drive slot reports now.
  std::optional<SlotTape> ReadSlot();
  // Why the tests leave the cartridge alone (PrepareForTheTests); empty when they may use it.
  std::string WhyTheTestsLeaveItAlone();
  // Notes a LOAD that may have loaded the tape the drive slot reported for the last answer.
  void Note(bool forTheTests);

  const TestRunner& runner_;
  const Scsi::DeviceIdentifier& drive_;
  Mtx::DriveSlot& slot_;
  const MovedTapes& tapes_;
  bool asked_ = false;
  bool loadedAtFirst_ = false;
  // The last answer, and what the drive slot reported for it (nothing when it could not be read).
  DriveAnswer answer_;
  std::optional<SlotReport> reported_;
  // What the medium memory delivered after the last answer, once read.
  std::optional<MediumMemory> memory_;
  std::optional<SlotTape> loaded_;
  // The tape of `loaded_` was loaded for the tests, not to ask.
  bool loadedForTheTests_ = false;
  bool leftAlone_ = false;
};

// What shows that a drive is not the one the library has in its drive slot; both empty while
// nothing does.
struct NotTheSlotsDrive {
  // What showed it: the error of the section that finds it out, and the warning of each section
  // that spares the drive's tape (no erase, no data written).
  std::string finding;
  // Why a section that would move a tape into or out of the slot fails.
  std::string refusal;
  bool Shown() const { return !refusal.empty(); }
};

// Asks the drive (the question loads no cartridge other than data, which is set aside first) and
// judges it against its slot, which reported `reported` just before: empty while the drive is not
// found empty; holding a data cartridge while the drive is found empty; or a medium-memory barcode
// (DriveQuestion::Memory) that names another tape than the slot's volume tag (NamesAnotherTape).
NotTheSlotsDrive AskDriveInSlot(const TestRunner& runner, const Scsi::DeviceIdentifier& drive,
                                const SlotReport& reported, DriveQuestion& question);

// What a move showed: the library reported the tape of the drive slot moved out while the drive
// here still holds a tape (a data tape, or a cartridge set aside); or the drive here did not get a
// tape the library moved from storage into the drive slot, even after a load.
NotTheSlotsDrive KeptATapeAfterTheMoveOut();
NotTheSlotsDrive NotEmptyAfterTheSetAside();
NotTheSlotsDrive DidNotGetTheMountedTape();

}  // namespace Hcl
