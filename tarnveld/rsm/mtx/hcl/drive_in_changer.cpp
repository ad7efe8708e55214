#include "tarnveld/rsm/mtx/hcl/drive_in_changer.h"

#include <list>
#include <ostream>

#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/changer_moves.h"
#include "tarnveld/rsm/mtx/hcl/drive_in_slot.h"
#include "tarnveld/rsm/mtx/hcl/drive_sequences.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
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
  TapeLoadedToAsk loadedToAsk(runner, id);
  NotTheSlotsDrive notTheSlots = AskDriveInSlot(runner, id, *driveSlot, driveSlotFull, driveSlotType, loadedToAsk);

  // Not the slot's drive: its tape is tested only by reading, and every section that would
  // move a tape into or out of the slot, or load or unload the drive for it, fails. A tape
  // loaded only to ask is unloaded again at the end, as it was found.
  const auto refuse = [&] { throw Fail(notTheSlots.whyNoMove.c_str()); };
  const auto unloadAndRefuse = [&] {
    const Common::Error error = loadedToAsk.Unload();
    if (error.Failed()) {
      FatalError fatal;
      fatal << error << std::endl << kUnloadFailed << std::endl << notTheSlots.whyNoMove.c_str();
      throw fatal;
    }
    refuse();
  };

  if (notTheSlots.Is()) {
    if (driveSlotFull) {
      TestDrive(runner, id, tests, driveSlotType, notTheSlots.whySpared);
      RunSection(name, kUnmountTitle, false, refuse);
      RunSection(name, kMountTitle, false, unloadAndRefuse);
    } else {
      RunSection(name, kMountTitle, false, refuse);
      TestDrive(runner, id, tests, driveSlotType, notTheSlots.whySpared);
      RunSection(name, kUnmountTitle, false, unloadAndRefuse);
    }
    return;
  }

  if (driveSlotFull && IsDataCartridge(driveSlotType)) {
    // A tape that a program unloaded stays in the drive until the library takes it: it was
    // loaded above, and the drive tests use it.
    TestDrive(runner, id, tests, driveSlotType);
    const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
    RunSection(name, kUnmountTitle, false, [&] { unmountToFreeSlot(slot, *drive); });
    RunSection(name, kMountTitle, false, [&] {
      if (!slot) {
        Warn(CurrentSection) << "The tape stayed in the drive. Mounting skipped." << std::endl;
        // A tape that was found unloaded is left so.
        const Common::Error error = loadedToAsk.Unload();
        if (error.Failed()) throw FailWith(error, kUnloadFailed);
        return;
      }
      RequireEmptyDrive(*drive, slot->GetIndex());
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
    // With the cartridge out of its slot the drive must be empty; a drive that is not, loaded
    // or not, is another drive than the slot's: the cartridge goes straight back.
    notTheSlots = AskDriveAfterSetAside(runner, id, loadedToAsk);
    if (notTheSlots.Is()) {
      RunSection(name, kMountTitle, false, [&] {
        Info(CurrentSection) << "The drive is not empty without the cartridge of its drive slot. Putting the "
                                "cartridge back."
                             << std::endl;
        MoveTapeToDriveSlot(*changer, *setAside, *driveSlot);
        refuse();
      });
      TestDrive(runner, id, tests, Mtx::MediaType::Unspecified, notTheSlots.whySpared);
      RunSection(name, kUnmountTitle, false, unloadAndRefuse);
      return;
    }
  }

  // The drive was found empty just now: a tape may go into its slot.
  RunSection(name, kMountTitle, false, [&] {
    Info(CurrentSection) << "The drive has no tape. Looking for a storage slot with a tape." << std::endl;
    const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
    slot = FindDataTape(slots);
    if (!slot) throw Fail("Cannot find a storage slot with a tape. Please insert a tape into the library.");
    MountTape(runner, *changer, *slot, *driveSlot, *drive);
  });
  // The cartridge mounted is one the library reports as data (or of unspecified type).
  TestDrive(runner, id, tests, Mtx::MediaType::Unspecified);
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
    RunSection(name, kMountTitle, false, [&] {
      RequireEmptyDrive(*runner.computer->GetDrive(id), setAside->GetIndex());
      MoveTapeToDriveSlot(*changer, *setAside, *driveSlot);
    });
  }
}

}  // namespace Hcl
