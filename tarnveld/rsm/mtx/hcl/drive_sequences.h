#pragma once
// The tests of one tape drive in their fixed order, standalone or inside a library.
#include <string>

#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/media_type.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"

namespace Hcl {

// Identity, then as asked the tape attributes, the erase, and the data tests (basic
// operations, then reading and writing). The sections carry the drive's display name. Opening
// the drive and reading its name happen outside any section: their errors go on to the caller.
// `elementType` is the medium type the library reports for the drive's cartridge (Unspecified
// outside a library); a cleaning, diagnostic, WORM or microcode cartridge, told by it or by the
// drive, gets no erase and no data tests. Neither does a tape for which the caller gives
// `whySpared` (the sentence the skipped tests warn with), whatever its kind; with neither the
// erase nor the data tests asked, the identity section warns with it. Returns the drive's
// display name, under which its sections count.
std::string TestDrive(const TestRunner& runner, const Scsi::DeviceIdentifier& drive, const DriveTests& tests,
               Mtx::MediaType elementType, const std::string& whySpared = {});

// The drive tests of a standalone drive (the entry's only drive), then its eject test when asked.
// Besides a cartridge whose kind the drive tells, a cartridge that a library reports in a drive
// slot that took no drive, and that the drive may hold (see UnpairedCartridges), gets no erase,
// no data tests and no eject test.
void TestStandaloneDrive(const TestRunner& runner, const DeviceTests& entry);

}  // namespace Hcl
