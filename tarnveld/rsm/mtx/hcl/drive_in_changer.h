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
// to that slot ("Unmounting tape."). Every step runs whatever became of the steps before it;
// when the first section finds no slot, the later one moves nothing and warns. Before anything
// moves, the drive is asked what it holds (see drive_in_slot.h): a drive that is not found empty
// while its slot is reported empty, that is found empty while its slot holds a data cartridge,
// or whose tape's medium memory names another tape than the slot's volume tag, is not the drive
// in that slot; so is one that is not empty once a cleaning, diagnostic, WORM or microcode
// cartridge of its slot is set aside, which then goes straight back. Its tape gets only the
// reading sections, and every section that would move a tape fails saying why. A tape goes into
// the drive slot only when the drive is found empty just before, and a tape loaded only to ask
// is unloaded again, also when an error ends the test. Finding the drive slot and opening the
// drive happen outside the sections: their errors go on to the caller.
void TestDriveInChanger(const TestRunner& runner, const std::string& name, const std::shared_ptr<Mtx::Changer>& changer,
                        std::uint32_t driveSlotAddress, const Scsi::DeviceIdentifier& drive, const DriveTests& tests);

}  // namespace Hcl
