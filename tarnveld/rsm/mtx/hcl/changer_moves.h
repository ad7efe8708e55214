#pragma once
// Moving tapes inside a library: into a drive, back to a storage slot, and between two
// storage slots as a test of its own.
#include <memory>
#include <string>

#include "tarnveld/rsm/mtx/hcl/drive_in_slot.h"
#include "tarnveld/rsm/mtx/include/changer.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/slot.h"

namespace Hcl {

// Moves the tape of the storage slot into the drive slot and makes sure the drive has it
// loaded, loading it by command where the library does not. Runs inside the caller's section
// and fails it when the tape cannot be brought into the drive.
void MountTape(Mtx::Changer& changer, Mtx::Slot& storageSlot, Mtx::DriveSlot& driveSlot, Mtx::Drive& drive);

// Moves the tape of the storage slot back into the drive slot and sends the drive nothing: a
// cartridge that the drive's tests left alone (for its kind, or for want of proof that it is the
// slot's tape) gets no load, which would start a cleaning cartridge's cycle or load an unknown
// tape. Says so in an INFO line.
void ReturnTapeLeftAlone(Mtx::Changer& changer, Mtx::Slot& storageSlot, Mtx::DriveSlot& driveSlot);

// What an unmount showed of the drive here: it let the tape go; or the library reported the tape
// moved out of the drive slot (the drive slot empty, the storage slot full) while the drive here
// surely still holds a tape, so it is another drive than the slot's; or, the tape moved out, the
// drive cannot tell whether it still holds one, which proves nothing.
enum class Unmounted { kTapeTaken, kDriveStillHoldsATape, kCannotTell };

// Brings the tape from the drive back to the storage slot. Without ejectBeforeUnmount the
// move is tried first and the unload is the fallback; with it the drive is unloaded first.
// After the first move the drive is asked what it holds (`question`, which notes a LOAD it
// sends): found empty, the tape was taken, as the library's report of the move says (a move
// reported done must show the tape in the storage slot; after a move that reported an error the
// tape must be there, else the section fails with that error). While the library reports the tape
// moved out, a drive that surely still holds a tape gets no unload and no second move:
// kDriveStillHoldsATape; a drive that cannot tell is named so in a WARN: kCannotTell. Otherwise
// the drive is unloaded and the move sent again (a move after the unload that reported an error is
// judged by where the tape is, as the first), and the drive is asked again, with the same
// outcomes.
Unmounted UnmountTape(Mtx::Changer& changer, Mtx::DriveSlot& driveSlot, Mtx::Slot& storageSlot, Mtx::Drive& drive,
                      DriveQuestion& question, bool ejectBeforeUnmount);

// Section "Moving tape between slots.": the first tape to the first free storage slot and back,
// each move judged by where the library then reports the tape. When a step fails after the tape
// may have left its slot, the tape is put back (a failed move back is sent once more), or named
// with where the library reports it.
void TestMoveBetweenSlots(const std::string& name, const std::shared_ptr<Mtx::Changer>& changer);

}  // namespace Hcl
