#pragma once
// The test configuration dialog: lists the devices, lets the user pick them by number and
// asks per device group which tests to run.
#include <set>
#include <string>
#include <vector>

#include "tarnveld/rsm/mtx/hcl/devices.h"
#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/include/computer.h"

namespace Hcl {

// One entry per device group with anything selected, in list order. With "silent" nothing
// is printed or asked; with "check-all-devices" the list and the selection are skipped. A
// cancel answer ends the process with status 0. `sharedNames` receives the display names the
// devices found share, for the names the tests give them; `unpaired`, the drive slots of the
// libraries found that took no drive.
std::vector<DeviceTests> ConfigureTests(Mtx::Computer& computer, const Options& options,
                                        std::set<std::string>& sharedNames, std::vector<UnpairedDriveSlots>& unpaired);

// The drive tests of the template, asked for unless "silent".
DriveTests ConfigureDriveTests(const Options& options);

}  // namespace Hcl
