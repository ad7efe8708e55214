#pragma once
// Moving tapes inside a library: into a drive, back to a storage slot, and between two
// storage slots as a test of its own.
#include <memory>
#include <string>

#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/changer.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/slot.h"

namespace Hcl {

// Moves the tape of the storage slot into the drive slot and checks that the library put it
// there; the drive's readiness is not looked at. Runs inside the caller's section and fails it.
void MoveTapeToDriveSlot(Mtx::Changer& changer, Mtx::Slot& storageSlot, Mtx::DriveSlot& driveSlot);

// Moves the tape of the storage slot into the drive slot and makes sure the drive has it
// loaded, loading it by command where the library does not. Runs inside the caller's section
// and fails it when the tape cannot be brought into the drive.
void MountTape(const TestRunner& runner, Mtx::Changer& changer, Mtx::Slot& storageSlot,
               Mtx::DriveSlot& driveSlot, Mtx::Drive& drive);

// What an unmount showed of the drive here: it let the tape go; or the library reported the tape
// moved out of the drive slot (the drive slot empty, the storage slot full) while the drive
// here still holds a tape, so it is another drive than the slot's.
enum class Unmounted { kTapeTaken, kDriveStillHoldsATape };

// Brings the tape from the drive back to the storage slot. Without ejectBeforeUnmount the
// move is tried first and the unload is the fallback; with it the drive is unloaded first.
// When the first move is reported done while the drive is still ready, no unload and no second
// move go to the drive: kDriveStillHoldsATape. After an unload and a move that is done, the
// drive is asked whether it holds a tape (TEST UNIT READY, a plain LOAD), as only an answer
// tells an unloaded cartridge.
Unmounted UnmountTape(const TestRunner& runner, Mtx::Changer& changer, Mtx::DriveSlot& driveSlot,
                      Mtx::Slot& storageSlot, Mtx::Drive& drive, bool ejectBeforeUnmount);

// Section "Moving tape between slots.": the first tape to the first free storage slot and back.
void TestMoveBetweenSlots(const TestRunner& runner, const std::string& name,
                          const std::shared_ptr<Mtx::Changer>& changer);

}  // namespace Hcl
