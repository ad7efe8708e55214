#include "tarnveld/rsm/mtx/hcl/drive_in_changer.h"

#include <exception>
#include <list>
#include <ostream>
#include <utility>

#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/changer_moves.h"
#include "tarnveld/rsm/mtx/hcl/drive_in_slot.h"
#include "tarnveld/rsm/mtx/hcl/drive_sequences.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/moved_tapes.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/mtx/include/computer.h"

namespace Hcl {

namespace {

using Slots = std::list<std::shared_ptr<Mtx::Slot>>;

// The first storage slot whose fullness is `full` at this moment; null when there is none.
std::shared_ptr<Mtx::Slot> FindSlot(const Slots& slots, bool full) {
  for (const auto& slot : slots) {
    if (slot->IsFull() == full) return slot;
  }
  return nullptr;
}

// The first full storage slot holding a data cartridge; null when there is none.
std::shared_ptr<Mtx::Slot> FindDataTape(const Slots& slots) {
  for (const auto& slot : slots) {
    if (slot->IsFull() && IsDataCartridge(slot->GetMediaType())) return slot;
  }
  return nullptr;
}

const char kUnmountTitle[] = "Unmounting tape.";
const char kMountTitle[] = "Mounting tape.";

// One drive of a library tested with the library's moves: what the drive was found to hold, the
// tapes moved and where each started, and the sections in the order the drive slot asks for.
class DriveInChanger {
 public:
  DriveInChanger(const TestRunner& runner, const std::string& name, const std::shared_ptr<Mtx::Changer>& changer,
                 std::uint32_t driveSlotAddress, const Scsi::DeviceIdentifier& id, const DriveTests& tests)
      : runner_(runner),
        name_(name),
        changer_(changer),
        id_(id),
        tests_(tests),
        driveSlot_(changer->GetDriveSlotByIndex(driveSlotAddress)),
        slots_(GetStorageSlots(*changer)),
        ejectBeforeUnmount_(
            GetLibraryConfiguration(*runner.configuration, changer->GetInfo()).eject_before_unmount),
        tapes_(runner, id, *changer, driveSlot_, ejectBeforeUnmount_),
        loadedToAsk_(runner, id),
        exceptions_(std::uncaught_exceptions()) {}

  // An error that passes out of the test ends the run: every tape goes back first, and a tape
  // loaded only to ask is unloaded.
  ~DriveInChanger() {
    if (std::uncaught_exceptions() <= exceptions_) return;
    try {
      PutThingsBack();
    } catch (...) {
      // The error on its way out is the one the run ends with.
    }
  }

  DriveInChanger(const DriveInChanger&) = delete;
  DriveInChanger& operator=(const DriveInChanger&) = delete;

  // Ask, decide, then the order the drive slot asks for, whose last section puts back whatever
  // is not where it started.
  void Run() {
    // Read once: nothing moves before the order is chosen.
    const bool slotFull = driveSlot_->IsFull();
    const Mtx::MediaType slotType = slotFull ? driveSlot_->GetMediaType() : Mtx::MediaType::Unspecified;
    notTheSlots_ = AskDriveInSlot(runner_, id_, *driveSlot_, slotFull, slotType, loadedToAsk_);
    if (!slotFull) {
      MountTestUnmount(true);
    } else if (IsDataCartridge(slotType) || notTheSlots_.Is()) {
      TestUnmountMount(slotType);
    } else {
      SetAsideThenTest(slotType);
    }
  }

 private:
  // The drive holds a tape: it is tested with it, the tape goes to the first free storage slot
  // and comes back. A tape that a program unloaded stays in the drive until the library takes
  // it: the question loaded it, and the drive tests use it.
  void TestUnmountMount(Mtx::MediaType slotType) {
    const std::string testedName = TestDrive(runner_, id_, tests_, slotType, notTheSlots_.whySpared);
    std::shared_ptr<Mtx::Drive> drive;
    if (!notTheSlots_.Is()) drive = runner_.computer->GetDrive(id_);
    std::shared_ptr<Mtx::Slot> freeSlot;
    RunSection(name_, kUnmountTitle, false, [&] {
      RefuseWhenNotTheSlots();
      TakeTapeOut(*drive, testedName, freeSlot);
    });
    RunClosingSection(kMountTitle, [&] {
      RefuseWhenNotTheSlots();
      if (!tapes_.Away(*driveSlot_)) {
        Warn(CurrentSection) << "The tape stayed in the drive. Mounting skipped." << std::endl;
        return;
      }
      if (!tapes_.At(*driveSlot_, *freeSlot)) return;  // not where it was sent: named below
      tapes_.Move(freeSlot, driveSlot_, [&] { MountTape(runner_, *changer_, *freeSlot, *driveSlot_, *drive); });
    });
  }

  // The drive was found empty just now: the tape of the first full storage slot goes into it, the
  // drive is tested, and the tape goes back. A mount the drive does not see sends the tape
  // straight back. `closing`: no section follows the unmount.
  void MountTestUnmount(bool closing) {
    std::shared_ptr<Mtx::Slot> source;
    RunSection(name_, kMountTitle, false, [&] {
      RefuseWhenNotTheSlots();
      Info(CurrentSection) << "The drive has no tape. Looking for a storage slot with a tape." << std::endl;
      const std::shared_ptr<Mtx::Drive> drive = runner_.computer->GetDrive(id_);
      source = FindDataTape(slots_);
      if (!source) throw Fail("Cannot find a storage slot with a tape. Please insert a tape into the library.");
      const bool mounted = Attempt([&] {
        tapes_.Move(source, driveSlot_, [&] { MountTape(runner_, *changer_, *source, *driveSlot_, *drive); });
      });
      if (mounted || !tapes_.At(*source, *driveSlot_)) return;
      // The library put the tape into the drive slot and the mount failed: unless the drive has
      // it (a move that reported an error but took effect), it is not the slot's drive.
      bool ready = false;
      Guarded([&] { ready = drive->IsReady(); });
      if (ready) return;
      notTheSlots_ = DidNotGetTheMountedTape();
      CurrentSection->Error() << notTheSlots_.whySpared << std::endl;
      tapes_.PutBack(*source, false);
    });
    // The cartridge mounted is one the library reports as data (or of unspecified type).
    const std::string testedName =
        TestDrive(runner_, id_, tests_, Mtx::MediaType::Unspecified, notTheSlots_.whySpared);
    const auto unmount = [&] {
      RefuseWhenNotTheSlots();
      if (!source || !tapes_.Away(*source)) {
        Warn(CurrentSection) << "No tape was mounted from a storage slot. Unmounting skipped." << std::endl;
        return;
      }
      if (!tapes_.At(*source, *driveSlot_)) return;  // not where it was sent: named below
      const std::shared_ptr<Mtx::Drive> drive = runner_.computer->GetDrive(id_);
      const Unmounted unmounted = tapes_.Move(driveSlot_, source, [&] {
        return UnmountTape(runner_, *changer_, *driveSlot_, *source, *drive, ejectBeforeUnmount_);
      });
      if (unmounted == Unmounted::kDriveStillHoldsATape) ProvenByTheMoveOut(testedName);
    };
    if (closing) {
      RunClosingSection(kUnmountTitle, unmount);
    } else {
      RunSection(name_, kUnmountTitle, false, unmount);
    }
  }

  // A cleaning, WORM, diagnostic or microcode cartridge in the drive is set aside in a free
  // storage slot for the tests with a data cartridge, and put back into the drive at the end.
  void SetAsideThenTest(Mtx::MediaType slotType) {
    std::shared_ptr<Mtx::Slot> aside;
    RunSection(name_, kUnmountTitle, false, [&] { TakeTapeOut(*runner_.computer->GetDrive(id_), {}, aside); });
    if (!notTheSlots_.Is() && tapes_.Away(*driveSlot_)) {
      // With the cartridge out of its slot the drive must be empty; a drive that is not, loaded
      // or not, is another drive than the slot's: the cartridge goes straight back.
      notTheSlots_ = AskDriveAfterSetAside(runner_, id_, loadedToAsk_);
      if (notTheSlots_.Is()) {
        RunSection(name_, kMountTitle, false, [&] {
          Info(CurrentSection) << "The drive is not empty without the cartridge of its drive slot. Putting the "
                                  "cartridge back."
                               << std::endl;
          tapes_.Move(aside, driveSlot_, [&] { MoveTapeToDriveSlot(*changer_, *aside, *driveSlot_); });
          RefuseWhenNotTheSlots();
        });
      }
    }
    if (notTheSlots_.Is()) {
      TestDrive(runner_, id_, tests_, Mtx::MediaType::Unspecified, notTheSlots_.whySpared);
      RunClosingSection(kUnmountTitle, [&] { RefuseWhenNotTheSlots(); });
      return;
    }
    if (!tapes_.Away(*driveSlot_)) {
      // The cartridge could not be set aside: the drive is tested with what it holds, which the
      // library's medium type (cleaning, diagnostic, WORM or microcode) keeps from being erased
      // or written.
      TestDrive(runner_, id_, tests_, slotType);
      return;
    }
    MountTestUnmount(false);
    RunClosingSection(kMountTitle, [&] {
      // Such a cartridge need not make the drive ready: only where the library put it is
      // checked. It goes back whenever the library reports the drive slot empty, without asking
      // the drive; a tape from storage still in the drive goes back first, below.
      if (!tapes_.At(*driveSlot_, *aside) || driveSlot_->IsFull()) return;
      tapes_.Move(aside, driveSlot_, [&] { MoveTapeToDriveSlot(*changer_, *aside, *driveSlot_); });
    });
  }

  // Section steps: the tape of the drive slot goes to the first free storage slot, `freeSlot`. A
  // drive that still holds a tape once the library reports it moved out is not the slot's: the
  // tape goes straight back, and when the drive's tests (under `testedName`) ran on what it
  // holds, they are not successful.
  void TakeTapeOut(Mtx::Drive& drive, const std::string& testedName, std::shared_ptr<Mtx::Slot>& freeSlot) {
    Info(CurrentSection) << "The drive contains the tape. Looking for a storage slot without a tape." << std::endl;
    freeSlot = FindSlot(slots_, false);
    if (!freeSlot) {
      throw Fail("Cannot find a storage slot with a tape. Please remove at least one tape from the library.");
    }
    const Unmounted unmounted = tapes_.Move(driveSlot_, freeSlot, [&] {
      return UnmountTape(runner_, *changer_, *driveSlot_, *freeSlot, drive, ejectBeforeUnmount_);
    });
    if (unmounted == Unmounted::kTapeTaken) {
      loadedToAsk_.Forget();
    } else {
      ProvenByTheMoveOut(testedName);
    }
  }

  void ProvenByTheMoveOut(const std::string& testedName) {
    notTheSlots_ = KeptATapeAfterTheMoveOut();
    CurrentSection->Error() << "The library reports the tape moved out of the drive slot, but the drive still "
                               "holds a tape. The drive is not the one in that slot."
                            << std::endl;
    if (!testedName.empty()) {
      Warn(CurrentSection) << "The drive's tests used the tape in the drive, which may not be the one the library "
                              "has in that slot."
                           << std::endl;
      StoreResult(testedName, kResultWarnings);
    }
    tapes_.PutBack(*driveSlot_, false);
  }

  void RefuseWhenNotTheSlots() const {
    if (notTheSlots_.Is()) throw Fail(notTheSlots_.whyNoMove.c_str());
  }

  // The test's last section: its steps, then whatever is not where it started goes back and a
  // tape loaded only to ask is unloaded, also after a failed step.
  template <typename Steps>
  void RunClosingSection(const char* title, Steps&& steps) {
    RunSection(name_, title, false, [&] {
      Attempt(std::forward<Steps>(steps));
      PutThingsBack();
    });
  }

  // No unload goes to a drive that is not the slot's to put a tape back: the tape in its slot
  // is in another drive.
  void PutThingsBack() {
    tapes_.PutBackAll(!notTheSlots_.Is());
    loadedToAsk_.Unload();
  }

  const TestRunner& runner_;
  const std::string& name_;
  const std::shared_ptr<Mtx::Changer>& changer_;
  const Scsi::DeviceIdentifier& id_;
  const DriveTests& tests_;
  const std::shared_ptr<Mtx::DriveSlot> driveSlot_;
  const Slots slots_;
  const bool ejectBeforeUnmount_;
  MovedTapes tapes_;
  TapeLoadedToAsk loadedToAsk_;
  NotTheSlotsDrive notTheSlots_;
  const int exceptions_;
};

}  // namespace

void TestDriveInChanger(const TestRunner& runner, const std::string& name, const std::shared_ptr<Mtx::Changer>& changer,
                        std::uint32_t driveSlotAddress, const Scsi::DeviceIdentifier& id, const DriveTests& tests) {
  DriveInChanger(runner, name, changer, driveSlotAddress, id, tests).Run();
}

}  // namespace Hcl
