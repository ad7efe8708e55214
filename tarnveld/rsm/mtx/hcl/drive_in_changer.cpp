#include "tarnveld/rsm/mtx/hcl/drive_in_changer.h"

#include <exception>
#include <functional>
#include <list>
#include <optional>
#include <ostream>
#include <utility>

#include "core/common/stop_request.h"
#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/changer_moves.h"
#include "tarnveld/rsm/mtx/hcl/drive_in_slot.h"
#include "tarnveld/rsm/mtx/hcl/drive_sequences.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/medium_kinds.h"
#include "tarnveld/rsm/mtx/hcl/moved_tapes.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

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
const char kPutBackTitle[] = "Putting the cartridge back.";

// The order of a drive's sections, chosen by what its drive slot reports before anything moves.
enum class Plan {
  // A data cartridge (or the drive is not the slot's): the drive is tested with what it holds;
  // "Unmounting tape." moves it to a free storage slot and "Mounting tape." brings it back.
  kTestWhatItHolds,
  // No cartridge: "Mounting tape." brings the first data tape of the storage slots, the drive is
  // tested with it, and "Unmounting tape." takes it back.
  kMountFromStorage,
  // A cleaning, diagnostic, WORM or microcode cartridge: "Unmounting tape." sets it aside in a free
  // storage slot, the drive is then tested as an empty one, and "Putting the cartridge back." ends.
  kSetAside,
};

// The test's last section: its title and steps. Whatever ended them, everything not where it
// started goes back after them (DriveInChanger::LastSection).
struct LastSteps {
  const char* title;
  std::function<void()> steps;
};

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
        question_(runner, id, *driveSlot_, tapes_),
        exceptions_(std::uncaught_exceptions()) {}

  // The epilogue of a test that an error leaves: every tape goes back first, and a tape loaded
  // only to ask is unloaded, before the error ends the run.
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

  // Ask; run the plan's sections; and the last section, which puts back whatever is not where it
  // started, on every path.
  void Run() {
    // Read once, for the plan and the question: nothing moves before the plan is chosen.
    const SlotReport slot = ReadDriveSlot(*driveSlot_);
    notTheSlots_ = AskDriveInSlot(runner_, id_, slot, question_);
    const Plan plan = !slot.full                                              ? Plan::kMountFromStorage
                      : IsDataCartridge(slot.type) || notTheSlots_.Shown() ? Plan::kTestWhatItHolds
                                                                           : Plan::kSetAside;
    std::optional<LastSteps> last;
    switch (plan) {
      case Plan::kTestWhatItHolds:
        last = TestWhatItHolds();
        break;
      case Plan::kMountFromStorage:
        last = MountTestUnmount();
        break;
      case Plan::kSetAside:
        last = SetAsideFirst(slot.type);
        break;
    }
    if (last) LastSection(last->title, last->steps);
  }

 private:
  // A tape that a program unloaded stays in the drive until the library takes it. What the drive
  // did not call ready, or tell installed, is used by the drive tests only on proof that it is the
  // slot's data tape, loaded for them where the drive holds it unloaded. Without that proof they
  // leave it alone, and the mount puts it back without a load.
  LastSteps TestWhatItHolds() {
    const std::string spared = notTheSlots_.Shown() ? notTheSlots_.finding : question_.PrepareForTheTests();
    const std::string tested = TestDrive(runner_, id_, tests_, Mtx::MediaType::Unspecified, spared);
    RunSection(name_, kUnmountTitle, false, [&] {
      RefuseWhenNotTheSlots();
      if (TakeTapeOut(storage_) == Unmounted::kDriveStillHoldsATape) DriveKeptATape(tested, spared.empty());
    });
    return {kMountTitle, [this] { MountTheTapeBack(storage_); }};
  }

  // The cartridge mounted is one the library reports as data (or of unspecified type).
  LastSteps MountTestUnmount() {
    storage_ = MountFromStorage();
    const std::string tested =
        TestDrive(runner_, id_, tests_, Mtx::MediaType::Unspecified, notTheSlots_.finding);
    return {kUnmountTitle, [this, tested] { UnmountToStorage(storage_, tested); }};
  }

  // A cleaning, WORM, diagnostic or microcode cartridge in the drive is set aside in a free
  // storage slot for the tests with a data cartridge, and goes back into the drive slot last. A
  // drive that is not empty without it gets it straight back, and is tested with what it holds,
  // as is a drive that cannot tell whether it is empty, and a drive whose cartridge could not be
  // set aside (its kind keeps it from being erased or written). The last section runs whenever
  // something is away or a load is to be undone.
  std::optional<LastSteps> SetAsideFirst(Mtx::MediaType slotType) {
    std::shared_ptr<Mtx::Slot> aside;
    // A tape from storage goes only into a drive found empty once the cartridge is out.
    bool foundEmpty = false;
    RunSection(name_, kUnmountTitle, false, [&] {
      const Unmounted unmounted = TakeTapeOut(aside);
      foundEmpty = unmounted == Unmounted::kTapeTaken;
      if (unmounted == Unmounted::kDriveStillHoldsATape) notTheSlots_ = NotEmptyAfterTheSetAside();
      if (unmounted == Unmounted::kCannotTell) tapes_.PutBack(*driveSlot_);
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
      return LastSteps{kUnmountTitle, [this] { RefuseWhenNotTheSlots(); }};
    }
    if (!foundEmpty || !tapes_.At(*driveSlot_, *aside)) {
      TestDrive(runner_, id_, tests_, slotType);
      // A cartridge whose place the library did not tell goes back, or is named.
      if (!tapes_.Away(*driveSlot_) && !question_.Pending()) return std::nullopt;
      return LastSteps{kPutBackTitle, [] {}};
    }
    const std::shared_ptr<Mtx::Slot> source = MountFromStorage();
    const std::string tested =
        TestDrive(runner_, id_, tests_, Mtx::MediaType::Unspecified, notTheSlots_.finding);
    RunSection(name_, kUnmountTitle, false, [&] { UnmountToStorage(source, tested); });
    // The cartridge set aside goes back into the drive slot with the put-back.
    return LastSteps{kPutBackTitle, [] {}};
  }

  // Section steps: the tape of the drive slot goes to the first free storage slot, `freeSlot`.
  Unmounted TakeTapeOut(std::shared_ptr<Mtx::Slot>& freeSlot) {
    Info(CurrentSection) << "The drive contains the tape. Looking for a storage slot without a tape." << std::endl;
    freeSlot = FindSlot(slots_, false);
    if (!freeSlot) {
      throw Fail("Cannot find a storage slot with a tape. Please remove at least one tape from the library.");
    }
    const std::shared_ptr<Mtx::Drive> drive = runner_.computer->GetDrive(id_);
    return tapes_.Move(driveSlot_, freeSlot, [&] {
      return UnmountTape(*changer_, *driveSlot_, *freeSlot, *drive, question_, ejectBeforeUnmount_);
    });
  }

  // Section steps: the drive's own tape comes back from `freeSlot` into the drive slot, loaded as
  // after any mount unless the tests left it alone.
  void MountTheTapeBack(const std::shared_ptr<Mtx::Slot>& freeSlot) {
    RefuseWhenNotTheSlots();
    if (!tapes_.Away(*driveSlot_)) {
      Warn(CurrentSection) << "The tape stayed in the drive. Mounting skipped." << std::endl;
      return;
    }
    if (!tapes_.At(*driveSlot_, *freeSlot)) return;  // not where it was sent: named by the put-back
    if (question_.LeftAlone()) {
      tapes_.Move(freeSlot, driveSlot_, [&] { ReturnTapeLeftAlone(*changer_, *freeSlot, *driveSlot_); });
      return;
    }
    const std::shared_ptr<Mtx::Drive> drive = runner_.computer->GetDrive(id_);
    tapes_.Move(freeSlot, driveSlot_, [&] { MountTape(*changer_, *freeSlot, *driveSlot_, *drive); });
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
      if (!question_.Ask(*drive).empty) return;  // the drive has it: tested as after any mount
      notTheSlots_ = DidNotGetTheMountedTape();
      CurrentSection->Error() << notTheSlots_.finding << std::endl;
      tapes_.PutBack(*source);
    });
    return source;
  }
  // Section steps: the tape mounted from `source` goes back there. A drive that surely still holds
  // a tape once the library reports it moved out is not the slot's.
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
    if (unmounted == Unmounted::kDriveStillHoldsATape) DriveKeptATape(tested, true);
  }

  // The library reports the tape moved out of the drive slot while the drive still holds a tape:
  // the drive is not the slot's, the tape goes straight back, and the drive's tests (run under
  // `tested` on what it holds, which they erased and wrote when `usedTheTape`) are not successful.
  void DriveKeptATape(const std::string& tested, bool usedTheTape) {
    notTheSlots_ = KeptATapeAfterTheMoveOut();
    CurrentSection->Error() << "The library reports the tape moved out of the drive slot, but the drive still "
                               "holds a tape. The drive is not the one in that slot."
                            << std::endl;
    if (usedTheTape) {
      Warn(CurrentSection) << "The drive's tests used the tape in the drive, which may not be the one the "
                              "library has in that slot."
                           << std::endl;
    }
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
  // in another drive.
  void PutThingsBack() {
    const Common::CleanupCommands cleanup;
    const bool slotsDrive = !notTheSlots_.Shown();
    tapes_.PutBackAll(slotsDrive);
    question_.Unload(slotsDrive);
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
  // The storage slot of the plan's data tape: the free slot the drive's tape went to, or the slot
  // of the tape mounted from storage.
  std::shared_ptr<Mtx::Slot> storage_;
  const int exceptions_;
};

}  // namespace

void TestDriveInChanger(const TestRunner& runner, const std::string& name, const std::shared_ptr<Mtx::Changer>& changer,
                        std::uint32_t driveSlotAddress, const Scsi::DeviceIdentifier& id, const DriveTests& tests) {
  DriveInChanger(runner, name, changer, driveSlotAddress, id, tests).Run();
}

}  // namespace Hcl
