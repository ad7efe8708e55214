#pragma once
// A drive of a library tested together with the library's loading and unloading of it.
#include <cstdint>
#include <memory>
#include <string>

#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/changer.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"

namespace Hcl {

// A drive holding a tape is tested first; then section "Unmounting tape." puts the tape into
// the first free storage slot and "Mounting tape." brings it back. An empty drive gets the
// tape of the first full storage slot ("Mounting tape."), is tested, and gives the tape back
// to that slot ("Unmounting tape."). A cleaning, diagnostic, WORM or microcode cartridge in the
// drive is set aside first and put back last ("Putting the cartridge back."). Every step runs
// whatever became of the steps before it; when the first section finds no slot, the later one
// moves nothing and warns. Before anything moves, the drive is asked what it holds (see
// drive_in_slot.h), and a drive that is not the one in its slot gets only the reading sections,
// while every section that would move a tape fails saying why; a move can show it too (the drive
// keeps a tape the library reports moved out, or does not get one moved in), and the tape then
// goes straight back. Every tape moved ends where it started, or is named with where the library
// reports it: the last section puts back whatever is away, and so does an error that passes out
// of the test, before it goes on to the caller; a tape loaded only to ask is unloaded again.
// Finding the drive slot and opening the drive happen outside the sections: their errors go on
// to the caller.
void TestDriveInChanger(const TestRunner& runner, const std::string& name, const std::shared_ptr<Mtx::Changer>& changer,
                        std::uint32_t driveSlotAddress, const Scsi::DeviceIdentifier& drive, const DriveTests& tests);

}  // namespace Hcl
