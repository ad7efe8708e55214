#include "tarnveld/rsm/mtx/hcl/drive_in_changer.h"

#include <exception>
#include <list>
#include <ostream>
#include <utility>

#include "core/common/stop_request.h"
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
        tapes_(*changer, driveSlot_, [this] { return runner_.computer->GetDrive(id_); }, ejectBeforeUnmount_),
        question_(runner, id),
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

  // Ask; test the drive with the data cartridge it holds, or set aside a cartridge of another kind
  // and mount one from storage; and a last section that puts back whatever is not where it
  // started.
  void Run() {
    // Read once: nothing moves before the order is chosen.
    const bool slotFull = driveSlot_->IsFull();
    const Mtx::MediaType slotType = slotFull ? driveSlot_->GetMediaType() : Mtx::MediaType::Unspecified;
    notTheSlots_ = AskDriveInSlot(runner_, id_, *driveSlot_, slotFull, slotType, question_);
    if (slotFull && (IsDataCartridge(slotType) || notTheSlots_.Shown())) {
      // A tape that a program unloaded stays in the drive until the library takes it: the
      // question loaded it, and the drive tests use it.
      const std::string tested = TestDrive(runner_, id_, tests_, slotType, notTheSlots_.finding);
      std::shared_ptr<Mtx::Slot> freeSlot;
      RunSection(name_, kUnmountTitle, false, [&] {
        RefuseWhenNotTheSlots();
        if (TakeTapeOut(freeSlot) == Unmounted::kDriveStillHoldsATape) DriveKeptATape(tested);
      });
      LastSection(kMountTitle, [&] { MountTheTapeBack(freeSlot); });
      return;
    }
    if (slotFull && !SetAside(slotType)) return;
    const std::shared_ptr<Mtx::Slot> source = MountFromStorage();
    // The cartridge mounted is one the library reports as data (or of unspecified type).
    const std::string tested =
        TestDrive(runner_, id_, tests_, Mtx::MediaType::Unspecified, notTheSlots_.finding);
    const auto unmount = [&] { UnmountToStorage(source, tested); };
    if (!slotFull) {
      LastSection(kUnmountTitle, unmount);
      return;
    }
    RunSection(name_, kUnmountTitle, false, unmount);
    // The cartridge set aside goes back into the drive slot with the put-back.
    LastSection(kMountTitle, [] {});
  }

 private:
  // Section steps: the tape of the drive slot goes to the first free storage slot, `freeSlot`.
  Unmounted TakeTapeOut(std::shared_ptr<Mtx::Slot>& freeSlot) {
    Info(CurrentSection) << "The drive contains the tape. Looking for a storage slot without a tape." << std::endl;
    freeSlot = FindSlot(slots_, false);
    if (!freeSlot) {
      throw Fail("Cannot find a storage slot with a tape. Please remove at least one tape from the library.");
    }
    const std::shared_ptr<Mtx::Drive> drive = runner_.computer->GetDrive(id_);
    const Unmounted unmounted = tapes_.Move(driveSlot_, freeSlot, [&] {
      return UnmountTape(*changer_, *driveSlot_, *freeSlot, *drive, question_, ejectBeforeUnmount_);
    });
    if (unmounted == Unmounted::kTapeTaken) question_.Forget();
    return unmounted;
  }

  // Section steps: the drive's own tape comes back from `freeSlot` into the drive slot.
  void MountTheTapeBack(const std::shared_ptr<Mtx::Slot>& freeSlot) {
    RefuseWhenNotTheSlots();
    if (!tapes_.Away(*driveSlot_)) {
      Warn(CurrentSection) << "The tape stayed in the drive. Mounting skipped." << std::endl;
      return;
    }
    if (!tapes_.At(*driveSlot_, *freeSlot)) return;  // not where it was sent: named by the put-back
    const std::shared_ptr<Mtx::Drive> drive = runner_.computer->GetDrive(id_);
    tapes_.Move(freeSlot, driveSlot_, [&] { MountTape(*changer_, *freeSlot, *driveSlot_, *drive); });
  }

  // A cleaning, WORM, diagnostic or microcode cartridge in the drive is set aside in a free
  // storage slot for the tests with a data cartridge; it goes back into the drive slot at the
  // end. Whether the tests go on with a cartridge from storage: not when the cartridge could not
  // be set aside (the drive is tested with what it holds, which its kind keeps from being erased
  // or written) or when the drive is not empty without it (the cartridge goes straight back).
  bool SetAside(Mtx::MediaType slotType) {
    std::shared_ptr<Mtx::Slot> aside;
    RunSection(name_, kUnmountTitle, false, [&] {
      if (TakeTapeOut(aside) == Unmounted::kDriveStillHoldsATape) notTheSlots_ = NotEmptyAfterTheSetAside();
    });
    if (notTheSlots_.Shown()) {
      RunSection(name_, kMountTitle, false, [&] {
        Info(CurrentSection) << "The drive is not empty without the cartridge of its drive slot. Putting the "
                                "cartridge back."
                             << std::endl;
        tapes_.PutBack(*driveSlot_);
        RefuseWhenNotTheSlots();
      });
      TestDrive(runner_, id_, tests_, Mtx::MediaType::Unspecified, notTheSlots_.finding);
      LastSection(kUnmountTitle, [&] { RefuseWhenNotTheSlots(); });
      return false;
    }
    if (aside && tapes_.At(*driveSlot_, *aside)) return true;
    TestDrive(runner_, id_, tests_, slotType);
    // A cartridge whose place the library did not tell goes back, or is named.
    if (tapes_.Away(*driveSlot_)) LastSection(kMountTitle, [] {});
    return false;
  }

  // The drive was found empty just now: the tape of the first full storage slot goes into it. A
  // mount whose move or load reported an error is judged by the drive's answer: a drive that does
  // not hold the tape even after a load is not the slot's, and the tape goes straight back.
  std::shared_ptr<Mtx::Slot> MountFromStorage() {
    std::shared_ptr<Mtx::Slot> source;
    RunSection(name_, kMountTitle, false, [&] {
      RefuseWhenNotTheSlots();
      Info(CurrentSection) << "The drive has no tape. Looking for a storage slot with a tape." << std::endl;
      const std::shared_ptr<Mtx::Drive> drive = runner_.computer->GetDrive(id_);
      source = FindDataTape(slots_);
      if (!source) throw Fail("Cannot find a storage slot with a tape. Please insert a tape into the library.");
      const bool mounted = Attempt([&] {
        tapes_.Move(source, driveSlot_, [&] { MountTape(*changer_, *source, *driveSlot_, *drive); });
      });
      if (mounted || !tapes_.At(*source, *driveSlot_)) return;
      if (!question_.Ask(*drive, true).empty) return;  // the drive has it: tested as after any mount
      notTheSlots_ = DidNotGetTheMountedTape();
      CurrentSection->Error() << notTheSlots_.finding << std::endl;
      tapes_.PutBack(*source);
    });
    return source;
  }

  // Section steps: the tape mounted from `source` goes back there. A drive that still holds a
  // tape once the library reports it moved out is not the slot's.
  void UnmountToStorage(const std::shared_ptr<Mtx::Slot>& source, const std::string& tested) {
    RefuseWhenNotTheSlots();
    if (!source || !tapes_.Away(*source)) {
      Warn(CurrentSection) << "No tape was mounted from a storage slot. Unmounting skipped." << std::endl;
      return;
    }
    if (!tapes_.At(*source, *driveSlot_)) return;  // not where it was sent: named by the put-back
    const std::shared_ptr<Mtx::Drive> drive = runner_.computer->GetDrive(id_);
    const Unmounted unmounted = tapes_.Move(driveSlot_, source, [&] {
      return UnmountTape(*changer_, *driveSlot_, *source, *drive, question_, ejectBeforeUnmount_);
    });
    if (unmounted == Unmounted::kTapeTaken) {
      question_.Forget();
    } else {
      DriveKeptATape(tested);
    }
  }

  // The library reports the tape moved out of the drive slot while the drive still holds a tape:
  // the drive is not the slot's, the tape goes straight back, and the drive's tests (run under
  // `tested` on what it holds) are not successful.
  void DriveKeptATape(const std::string& tested) {
    notTheSlots_ = KeptATapeAfterTheMoveOut();
    CurrentSection->Error() << "The library reports the tape moved out of the drive slot, but the drive still "
                               "holds a tape. The drive is not the one in that slot."
                            << std::endl;
    Warn(CurrentSection) << "The drive's tests used the tape in the drive, which may not be the one the library "
                            "has in that slot."
                         << std::endl;
    StoreResult(tested, kResultWarnings);
    tapes_.PutBack(*driveSlot_);
  }

  void RefuseWhenNotTheSlots() const {
    if (notTheSlots_.Shown()) throw Fail(notTheSlots_.refusal.c_str());
  }

  // The test's last section: its steps, then whatever is not where it started goes back and a
  // tape loaded only to ask is unloaded, whatever ended the steps.
  template <typename Steps>
  void LastSection(const char* title, Steps&& steps) {
    RunSection(name_, title, false, [&] {
      try {
        Attempt(std::forward<Steps>(steps));
      } catch (...) {
        PutThingsBack();
        throw;
      }
      PutThingsBack();
    });
  }

  // No unload goes to a drive that is not the slot's to put a tape back: the tape in its slot is
  // in another drive. The slot's drive holds nothing once the library reports its slot empty.
  void PutThingsBack() {
    const Common::CleanupCommands cleanup;
    const bool slotsDrive = !notTheSlots_.Shown();
    tapes_.PutBackAll(slotsDrive);
    if (slotsDrive && question_.Pending()) {
      bool empty = false;
      Guarded([&] { empty = !driveSlot_->IsFull(); });
      if (empty) question_.Forget();
    }
    question_.Unload();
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
  DriveQuestion question_;
  NotTheSlotsDrive notTheSlots_;
  const int exceptions_;
};

}  // namespace

void TestDriveInChanger(const TestRunner& runner, const std::string& name, const std::shared_ptr<Mtx::Changer>& changer,
                        std::uint32_t driveSlotAddress, const Scsi::DeviceIdentifier& id, const DriveTests& tests) {
  DriveInChanger(runner, name, changer, driveSlotAddress, id, tests).Run();
}

}  // namespace Hcl
