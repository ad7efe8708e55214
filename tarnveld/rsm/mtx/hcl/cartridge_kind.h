#pragma once
// Which cartridges the erase and the data tests leave alone, told without writing to them.
#include <string>

#include "tarnveld/rsm/mtx/hcl/medium_kinds.h"
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/media_type.h"
#include "tarnveld/rsm/scsi/include/sense.h"

namespace Hcl {

// The drive's answer NOT READY, CLEANING CARTRIDGE INSTALLED (2/30/03).
bool CleaningCartridgeInstalled(const Scsi::SENSE_DATA& sense);

// Cleaning, Diagnostic, Worm or Microcode for a cartridge that must get no erase, format or
// write command (a WORM cartridge would be spent; a cleaning, diagnostic or microcode cartridge
// holds no data of the tests' and may be made useless); Data for any other. Asked in this
// order, each only reading: `elementType`, the medium type of the library element that holds
// the cartridge (Unspecified outside a library); the drive's answer "cleaning cartridge
// installed" to TEST UNIT READY; the medium type attribute (MAM 0408h: 01h cleaning, 80h WORM);
// WORMM in the drive's medium configuration mode page, for a cartridge without MAM or a drive
// that refuses READ ATTRIBUTE. Each of the drive's questions is asked once more on an answer that
// may pass; a second such answer, or one that will not pass (a page the drive lacks), tells
// nothing, and the next question may. What the drive has answered counts: a medium type that a
// good answer delivered tells the kind, whatever a later part of that read answers. A drive that
// answers none of the questions holds a data cartridge as far as the tests can tell; their own
// steps then meet whatever the drive has. Never throws.
Mtx::MediaType SparedCartridgeKind(Mtx::MediaType elementType, Mtx::Drive& drive);

// Why the erase and the data tests leave a cartridge of `kind` alone, as the sentence their
// warning starts with; empty for a kind they may erase and write.
std::string WhySpared(Mtx::MediaType kind);

// A step of the erase and data sections: when `whySpared` is not empty, a WARN with it and
// that the test is skipped, and true; false otherwise.
bool SkipForSparedTape(const std::string& whySpared);

}  // namespace Hcl
