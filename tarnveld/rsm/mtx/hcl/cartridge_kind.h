#pragma once
// Which cartridges the erase and the data tests leave alone, told without writing to them.
#include "tarnveld/rsm/mtx/include/drive.h"
#include "tarnveld/rsm/mtx/include/media_type.h"

namespace Hcl {

// Cleaning or Worm for a cartridge that must get no erase, format or write command (a WORM
// cartridge would be spent, a cleaning cartridge holds no data); Data for any other. Asked in
// this order, each only reading: `elementType`, the medium type of the library element that
// holds the cartridge (Unspecified outside a library); the drive's answer "cleaning cartridge
// installed" to TEST UNIT READY; the medium type attribute (MAM 0408h: 01h cleaning, 80h WORM);
// WORMM in the drive's medium configuration mode page, for a cartridge without MAM or a drive
// that refuses READ ATTRIBUTE. A drive that answers none of the questions holds a data
// cartridge as far as the tests can tell; their own steps then meet whatever the drive has.
// Never throws.
Mtx::MediaType SparedCartridgeKind(Mtx::MediaType elementType, Mtx::Drive& drive);

// A step of the erase and data sections: for a cleaning or WORM cartridge, a WARN naming it
// and that the test is skipped, and true; false for any other.
bool SkipForSparedCartridge(Mtx::MediaType kind);

}  // namespace Hcl
