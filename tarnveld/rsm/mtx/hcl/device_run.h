#pragma once
// The tests of one configured device group, and the run from the device configuration to
// the summary.
#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/test_runner.h"

namespace Hcl {

// Runs the tests the entry asks for, in their fixed order: for a library its identity,
// inventory and move tests, then its eject test; for a standalone drive its identity,
// attributes and erase tests, then its eject test. Errors outside a test section (opening
// the device, reading its name) go on to the caller.
void TestDevice(const TestRunner& runner, const DeviceTests& entry);

// After the command line: loads the device configuration, lets the user configure the
// tests, runs them and prints the summary. Returns the exit status of main (0 or -1).
int RunDeviceTests(const Options& options);

}  // namespace Hcl
