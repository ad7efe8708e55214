#include "tarnveld/rsm/mtx/hcl/drive_in_changer.h"

#include <list>
#include <ostream>

#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/changer_moves.h"
#include "tarnveld/rsm/mtx/hcl/drive_sequences.h"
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

// Only a data cartridge or one of unspecified type is used for the data tests: the tests would
// consume a WORM cartridge, and a cleaning, diagnostic or microcode cartridge makes every data
// command fail, which says nothing about the drive.
bool IsDataCartridge(Mtx::MediaType type) {
  return type == Mtx::MediaType::Data || type == Mtx::MediaType::Unspecified;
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
// The tape of a drive that is not the one in its slot belongs to someone else's drive.
const char kNotTheLibrarysTape[] =
    "The drive holds a tape that the library does not report in its drive slot, which is not erased or written to.";

}  // namespace

void TestDriveInChanger(const TestRunner& runner, const std::string& name, const std::shared_ptr<Mtx::Changer>& changer,
                        std::uint32_t driveSlotAddress, const Scsi::DeviceIdentifier& id, const DriveTests& tests) {
  const std::shared_ptr<Mtx::DriveSlot> driveSlot = changer->GetDriveSlotByIndex(driveSlotAddress);
  const Slots slots = GetStorageSlots(*changer);
  const bool ejectBeforeUnmount = GetLibraryConfiguration(*runner.configuration, changer->GetInfo()).eject_before_unmount;
  // The slot the tape went to or came from; it stays null when the first section found none,
  // and the later section then moves nothing.
  std::shared_ptr<Mtx::Slot> slot;

  // Moves the drive's tape to the first free storage slot, inside the caller's section.
  const auto unmountToFreeSlot = [&](std::shared_ptr<Mtx::Slot>& freeSlot, Mtx::Drive& drive) {
    Info(CurrentSection) << "The drive contains the tape. Looking for a storage slot without a tape." << std::endl;
    freeSlot = FindSlot(slots, false);
    if (!freeSlot) {
      throw Fail("Cannot find a storage slot with a tape. Please remove at least one tape from the library.");
    }
    UnmountTape(runner, *changer, *driveSlot, *freeSlot, drive, ejectBeforeUnmount);
  };

  // Read once: nothing moves before the branch below is chosen.
  const bool driveSlotFull = driveSlot->IsFull();
  const Mtx::MediaType driveSlotType = driveSlotFull ? driveSlot->GetMediaType() : Mtx::MediaType::Unspecified;
  if (driveSlotFull && IsDataCartridge(driveSlotType)) {
    // A tape that a program unloaded stays in the drive until the library takes it: it is loaded
    // for the drive tests. A drive that has no tape even then is not the drive in that slot (a
    // drive of another host that reports the same serial number), whose tape is not moved. The
    // drive object is released before the tests, which open the drive themselves.
    bool holdsTape = false;
    {
      const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
      holdsTape = drive->IsReady();
      if (!holdsTape) {
        Guarded([&] { drive->LoadMedia(); });
        holdsTape = drive->IsReady();
      }
    }
    TestDrive(runner, id, tests, driveSlotType);
    const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
    RunSection(name, kUnmountTitle, false, [&] {
      if (!holdsTape) {
        throw Fail("The library reports a tape in the drive slot, but the drive has none, even after a load. "
                   "The drive may not be the one in that slot; no tape is moved.");
      }
      unmountToFreeSlot(slot, *drive);
    });
    RunSection(name, kMountTitle, false, [&] {
      if (!slot) {
        Warn(CurrentSection) << "The tape stayed in the drive. Mounting skipped." << std::endl;
        return;
      }
      MountTape(runner, *changer, *slot, *driveSlot, *drive);
    });
    return;
  }

  // A cleaning, WORM, diagnostic or microcode cartridge in the drive is set aside in a free
  // storage slot for the tests with a data cartridge, and put back into the drive at the end.
  std::shared_ptr<Mtx::Slot> setAside;
  if (driveSlotFull) {
    RunSection(name, kUnmountTitle, false, [&] {
      const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
      unmountToFreeSlot(setAside, *drive);
    });
    if (driveSlot->IsFull()) {
      // The cartridge could not be set aside: the drive is tested with what it holds, which
      // the library's medium type (cleaning, diagnostic, WORM or microcode) keeps from being
      // erased or written.
      TestDrive(runner, id, tests, driveSlotType);
      return;
    }
  }

  // Set when the drive holds a tape that the library does not report in its slot.
  bool notTheSlotsDrive = false;
  RunSection(name, kMountTitle, false, [&] {
    Info(CurrentSection) << "The drive has no tape. Looking for a storage slot with a tape." << std::endl;
    const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
    // A drive that holds a tape while the library reports its slot empty is not the drive in
    // that slot (a drive of another host that reports the same serial number): a tape moved
    // there would go to that other drive, and the tape it holds is not the library's to erase
    // or write.
    if (drive->IsReady()) {
      notTheSlotsDrive = true;
      throw Fail("The drive holds a tape, but the library reports its drive slot as empty. The drive is "
                 "not the one in that slot; no tape is moved.");
    }
    slot = FindDataTape(slots);
    if (!slot) throw Fail("Cannot find a storage slot with a tape. Please insert a tape into the library.");
    MountTape(runner, *changer, *slot, *driveSlot, *drive);
  });
  // The cartridge mounted is one the library reports as data (or of unspecified type).
  TestDrive(runner, id, tests, Mtx::MediaType::Unspecified, notTheSlotsDrive ? kNotTheLibrarysTape : "");
  RunSection(name, kUnmountTitle, false, [&] {
    if (!slot) {
      Warn(CurrentSection) << "No tape was mounted from a storage slot. Unmounting skipped." << std::endl;
      return;
    }
    const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
    UnmountTape(runner, *changer, *driveSlot, *slot, *drive, ejectBeforeUnmount);
  });
  if (setAside) {
    // Such a cartridge need not make the drive ready: only where the library put it is checked.
    RunSection(name, kMountTitle, false, [&] { MoveTapeToDriveSlot(*changer, *setAside, *driveSlot); });
  }
}

}  // namespace Hcl
