#include "tarnveld/rsm/mtx/hcl/changer_moves.h"

#include <ostream>

#include "core/common/messages.h"
#include "core/common/strings.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/moved_tapes.h"
#include "tarnveld/rsm/mtx/hcl/section_steps.h"
#include "tarnveld/rsm/scsi/include/may_pass.h"

namespace Hcl {

namespace {

// Whether the library reports the element full, asked once more after an answer that may pass.
bool Full(Mtx::Container& element) {
  return Scsi::AskOnceMore([&] { return element.IsFull(); });
}

FatalError MoveNotDone(std::uint32_t from, std::uint32_t to) {
  const String text = Common::FormatMessage(Common::MessageId::LibraryMoveNotDone,
                                            {Common::Utf8ToUtf16(std::to_string(from)),
                                             Common::Utf8ToUtf16(std::to_string(to))});
  FatalError fatal;
  fatal << Common::Utf16ToUtf8(text).c_str();
  return fatal;
}

// A library may report a move as done without moving the tape: after a move it reported done,
// the slots' element status, read afresh, must show the tape at `destination` and, where a
// `source` is given, gone from it. Otherwise the section fails.
void ExpectTapeMoved(std::uint32_t from, std::uint32_t to, Mtx::Container* source, Mtx::Container& destination) {
  if ((source == nullptr || !Full(*source)) && Full(destination)) return;
  throw MoveNotDone(from, to);
}

// Whether the library reports the tape moved out of the drive slot: the drive slot empty, the
// storage slot full.
bool MovedOut(Mtx::DriveSlot& driveSlot, Mtx::Slot& storageSlot) { return !Full(driveSlot) && Full(storageSlot); }

// What the drive's answer shows once the library reports the tape moved out of the drive slot.
Unmounted AfterTheMoveOut(const DriveAnswer& answer) {
  if (answer.empty) return Unmounted::kTapeTaken;
  if (answer.sure) return Unmounted::kDriveStillHoldsATape;
  Warn(CurrentSection) << "The library reports the tape moved out of the drive slot, but the drive cannot tell "
                          "whether it still holds a tape."
                       << std::endl;
  return Unmounted::kCannotTell;
}

// Moves the tape of the storage slot into the drive slot and checks that the library put it
// there; the drive's readiness is not looked at.
void MoveTapeToDriveSlot(Mtx::Changer& changer, Mtx::Slot& storageSlot, Mtx::DriveSlot& driveSlot) {
  const std::uint32_t from = storageSlot.GetIndex();
  const std::uint32_t to = driveSlot.GetIndex();
  Info(CurrentSection) << "Moving tape from slot '" << from << "' to drive slot '" << to << "'." << std::endl;
  Guarded([&] { changer.MoveMedia(from, to); });
  if (LastError.Failed()) {
    FatalError fatal;
    fatal << LastError << std::endl << "Cannot move tape from slot '" << from << "' to drive slot '" << to << "'.";
    throw fatal;
  }
  ExpectTapeMoved(from, to, nullptr, driveSlot);
}

}  // namespace

void MountTape(Mtx::Changer& changer, Mtx::Slot& storageSlot, Mtx::DriveSlot& driveSlot, Mtx::Drive& drive) {
  MoveTapeToDriveSlot(changer, storageSlot, driveSlot);
  if (drive.IsReady()) return;
  Guarded([&] { drive.LoadMedia(); });
  if (LastError.Failed()) {
    Warn(CurrentSection) << ErrorText(LastError)
                         << "The tape drive reported an error while injecting the tape." << std::endl;
  }
  if (!drive.IsReady()) throw Fail("The drive does not contain the tape after injecting.");
  Warn(CurrentSection) << "It is required to inject the tape into the drive after moving. You need to "
                          "additionally configure the Brenvik product."
                       << std::endl;
}

void ReturnTapeLeftAlone(Mtx::Changer& changer, Mtx::Slot& storageSlot, Mtx::DriveSlot& driveSlot) {
  MoveTapeToDriveSlot(changer, storageSlot, driveSlot);
  Info(CurrentSection) << "The drive's cartridge was left alone by its tests: it goes back into the drive without a "
                          "load."
                       << std::endl;
}

Unmounted UnmountTape(Mtx::Changer& changer, Mtx::DriveSlot& driveSlot, Mtx::Slot& storageSlot, Mtx::Drive& drive,
                      DriveQuestion& question, bool ejectBeforeUnmount) {
  const std::uint32_t from = driveSlot.GetIndex();
  const std::uint32_t to = storageSlot.GetIndex();
  if (ejectBeforeUnmount) {
    Info(CurrentSection) << "Ejecting tape from drive." << std::endl;
  } else {
    Info(CurrentSection) << "Moving tape from drive." << std::endl;
    Guarded([&] { changer.MoveMedia(from, to); });
    const Common::Error moveError = LastError;
    if (moveError.Failed()) {
      Warn(CurrentSection) << ErrorText(moveError) << "Failed to move the tape from the drive." << std::endl;
    }
    const DriveAnswer answer = question.Ask(drive);
    if (answer.empty && !moveError.Failed()) {
      ExpectTapeMoved(from, to, &driveSlot, storageSlot);
      return Unmounted::kTapeTaken;
    }
    const bool movedOut = MovedOut(driveSlot, storageSlot);
    if (answer.empty) {
      // A move that reported an error is judged by where the tape is, never as done; a tape at
      // neither end is named by the put-back.
      if (movedOut) return Unmounted::kTapeTaken;
      throw FailWith(moveError, "Cannot move the tape from the drive slot to the storage slot.");
    }
    if (movedOut) return AfterTheMoveOut(answer);
    Warn(CurrentSection) << "After moving the tape from the drive to the storage slot, this tape is still "
                            "in the drive."
                         << std::endl;
    Info(CurrentSection) << "Trying to eject tape from drive." << std::endl;
  }
  Guarded([&] { drive.UnloadMedia(); });
  if (LastError.Failed()) throw FailWith(LastError, "Failed to eject the tape from the drive in the changer.");
  Info(CurrentSection) << "Moving tape from drive." << std::endl;
  Guarded([&] { changer.MoveMedia(from, to); });
  if (LastError.Failed()) {
    const Common::Error moveError = LastError;
    if (!MovedOut(driveSlot, storageSlot)) {
      throw FailWith(moveError, "Cannot move the tape from the drive slot to the storage slot.");
    }
    Warn(CurrentSection) << ErrorText(moveError) << "Failed to move the tape from the drive." << std::endl;
  } else {
    ExpectTapeMoved(from, to, &driveSlot, storageSlot);
  }
  return AfterTheMoveOut(question.Ask(drive));
}

void TestMoveBetweenSlots(const std::string& name, const std::shared_ptr<Mtx::Changer>& changer) {
  MovedTapes tapes(*changer);
  RunSection(name, "Moving tape between slots.", false, [&] {
    const auto slots = GetStorageSlots(*changer);
    std::shared_ptr<Mtx::Slot> source;
    for (const auto& slot : slots) {
      if (slot->IsFull()) {
        source = slot;
        break;
      }
    }
    if (!source) {
      throw Fail("Cannot find the tape in storage slots. Please insert the tape into the library and repeat "
                 "the test.");
    }
    std::shared_ptr<Mtx::Slot> target;
    for (const auto& slot : slots) {
      if (!slot->IsFull()) {
        target = slot;
        break;
      }
    }
    if (!target) {
      throw Fail("Cannot find free storage slot in the library. Please remove at least one tape from the "
                 "library.");
    }
    const std::uint32_t from = source->GetIndex();
    const std::uint32_t to = target->GetIndex();
    // Judged by where the library reports the tape after each move. Whatever ends the steps once
    // the first move is sent, the tape goes back to its slot, or is named with where it is.
    try {
      Attempt([&] {
        Info(CurrentSection) << "Moving tape from slot '" << from << "' to slot '" << to << "'." << std::endl;
        tapes.Move(source, target, [&] {
          Guarded([&] { changer->MoveMedia(from, to); });
          if (LastError.Failed()) throw FailWith(LastError, "Cannot move the tape between slots.");
        });
        if (!tapes.Away(*source)) throw Fail("After moving the tape, the source slot still has this tape.");
        if (!tapes.At(*source, *target)) throw Fail("After moving the tape, the target slot does not have this tape.");
        Info(CurrentSection) << "Moving tape back from slot '" << to << "' to slot '" << from << "'." << std::endl;
        tapes.Move(target, source, [&] {
          Guarded([&] { changer->MoveMedia(to, from); });
          if (LastError.Failed()) throw FailWith(LastError, "Cannot move the tape back.");
        });
        if (tapes.Away(*source)) throw MoveNotDone(to, from);
      });
    } catch (...) {
      tapes.PutBackAll();
      throw;
    }
    tapes.PutBackAll();
  });
}

}  // namespace Hcl
