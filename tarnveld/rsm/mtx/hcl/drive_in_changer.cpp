#include "tarnveld/rsm/mtx/hcl/drive_in_changer.h"

#include <list>
#include <ostream>

#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/changer_moves.h"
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

// What the drive here holds, asked before any tape moves, and whether that makes it another
// drive than the one the library has in the slot that reports its serial number (a drive of
// another host with the same placeholder serial, or drives swapped without the library knowing).
struct DriveInSlot {
  bool holdsTape = false;    // ready, at once or after a load
  bool loadedToAsk = false;  // ready only through the load sent to ask
  std::string whySpared;     // not empty for another drive: the warning of the erase and data tests
  std::string whyNoMove;     // not empty for another drive: why the sections that move fail
};

// Asks the drive whether it holds a tape; one that is not ready is asked to load first (not
// when it answers that it holds a cleaning cartridge, nor when the library reports a cleaning,
// diagnostic, WORM or microcode cartridge in the slot: a load would start such a cartridge's work). With the slot empty, any tape in the drive
// belongs to another drive's slot. With a cartridge in the slot, the tape's medium-memory
// barcode must be the element's volume tag, or one the start of the other (a label with or
// without its media suffix); where either is unknown, the drive is taken to be the slot's.
// The drive object is released before the tests, which open the drive themselves.
DriveInSlot AskDriveInSlot(const TestRunner& runner, const Scsi::DeviceIdentifier& id, Mtx::DriveSlot& driveSlot,
                           bool slotFull, Mtx::MediaType slotType) {
  DriveInSlot result;
  const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
  result.holdsTape = drive->IsReady();
  // A cleaning cartridge never becomes ready, but is a cartridge all the same; it is not loaded.
  const bool cleaning = !result.holdsTape && drive->HoldsCleaningCartridge();
  if (!result.holdsTape && !cleaning && (!slotFull || IsDataCartridge(slotType))) {
    Guarded([&] { drive->LoadMedia(); });
    result.holdsTape = drive->IsReady();
    result.loadedToAsk = result.holdsTape;
  }
  if (!slotFull) {
    if (result.holdsTape || cleaning) {
      result.whySpared =
          "The drive holds a tape that the library does not report in its drive slot, which is not erased or "
          "written to.";
      result.whyNoMove =
          "The drive holds a tape, but the library reports its drive slot as empty. The drive is not the one in "
          "that slot; no tape is moved.";
    }
  } else {
    std::string tag, barcode;
    try {
      tag = driveSlot.GetMedia()->GetBarcode();
      if (const std::unique_ptr<Mtx::MediaAttributes> attributes = drive->GetMediaAttributes()) {
        barcode = attributes->GetBarcode();
      }
    } catch (const Common::Error&) {
      // A barcode that cannot be read is unknown, and changes nothing.
    }
    if (!tag.empty() && !barcode.empty() && !tag.starts_with(barcode) && !barcode.starts_with(tag)) {
      const std::string held = "'" + EscapeDeviceText(barcode) + "'";
      const std::string reported = "'" + EscapeDeviceText(tag) + "'";
      result.whySpared = "The drive holds the tape " + held + ", but the library reports the tape " + reported +
                         " in its drive slot; the tape is not erased or written to.";
      result.whyNoMove = "The drive holds the tape " + held + ", but the library reports another tape in its drive "
                         "slot, " + reported + ". The drive is not the one in that slot; no tape is moved.";
    }
  }
  return result;
}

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
  const DriveInSlot inSlot = AskDriveInSlot(runner, id, *driveSlot, driveSlotFull, driveSlotType);

  if (!inSlot.whyNoMove.empty()) {
    // Not the slot's drive: its tape is tested only by reading, and every section that would
    // move a tape into or out of the slot, or load or unload the drive for it, fails. A tape
    // loaded only to ask is unloaded again at the end, as it was found.
    const auto refuse = [&] { throw Fail(inSlot.whyNoMove.c_str()); };
    const auto unloadAndRefuse = [&] {
      if (inSlot.loadedToAsk) {
        Info(CurrentSection) << "Unloading the drive's tape, which was loaded only to see whether the drive holds one."
                             << std::endl;
        const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
        Guarded([&] { drive->UnloadMedia(); });
        if (LastError.Failed()) throw FailWith(LastError, inSlot.whyNoMove.c_str());
      }
      refuse();
    };
    if (driveSlotFull) {
      TestDrive(runner, id, tests, driveSlotType, inSlot.whySpared);
      RunSection(name, kUnmountTitle, false, refuse);
      RunSection(name, kMountTitle, false, unloadAndRefuse);
    } else {
      RunSection(name, kMountTitle, false, refuse);
      TestDrive(runner, id, tests, driveSlotType, inSlot.whySpared);
      RunSection(name, kUnmountTitle, false, unloadAndRefuse);
    }
    return;
  }

  if (driveSlotFull && IsDataCartridge(driveSlotType)) {
    // A tape that a program unloaded stays in the drive until the library takes it: it was
    // loaded above for the drive tests. A drive that has no tape even then is not the drive in
    // that slot either, and its slot's tape is not moved.
    TestDrive(runner, id, tests, driveSlotType);
    const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
    RunSection(name, kUnmountTitle, false, [&] {
      if (!inSlot.holdsTape) {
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
    RunSection(name, kMountTitle, false, [&] { MoveTapeToDriveSlot(*changer, *setAside, *driveSlot); });
  }
}

}  // namespace Hcl
