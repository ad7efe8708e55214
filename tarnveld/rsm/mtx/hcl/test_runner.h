#pragma once
// What every device test is given, the runner of one device group's tests, and the time
// measure of the speed tests.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "core/common/time/datetime.h"
#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/hcl/unpaired_cartridges.h"
#include "tarnveld/rsm/scsi/include/command_buffer.h"

namespace Mtx {
class Computer;
class Device;
}

namespace Hcl {

struct DeviceTests;

// Built by the entry for the test loop, one per run; it owns neither the computer nor the
// configuration.
struct TestRunner {
  Mtx::Computer* computer = nullptr;
  DevicesConfiguration* configuration = nullptr;
  // The display names that more than one device of the run's discovery reports.
  std::set<std::string> sharedNames = {};
  // Block sizes that a data test found and the drive then refused to take back, by drive: the
  // run's next data test on the drive keeps that size rather than the one the refusal left behind.
  mutable std::map<Scsi::DeviceIdentifier, std::uint32_t> unrestoredBlockSizes = {};
  // The cartridges of drive slots that took no drive, which the drives tested on their own spare.
  mutable UnpairedCartridges unpairedCartridges = UnpairedCartridges();

  // The device's display name in this run (see GetDeviceName).
  std::string DeviceName(Mtx::Device& device) const;

  // Runs the tests the entry asks for, in their fixed order: for a library its identity,
  // inventory and move tests, each of its drives with a tape mounted by the library (in
  // ascending drive-slot address), then its eject test; for a standalone drive its drive
  // tests, then its eject test. A failed test does not stop the next one. Errors outside a
  // test section (opening a device, reading its name, finding a drive slot) go on to the
  // caller and end the test loop.
  void TestDevice(const DeviceTests& entry) const;
};

// Milliseconds from start to end; negative when end lies before start.
std::int64_t ElapsedMilliseconds(const Common::DateTime& start, const Common::DateTime& end);

}  // namespace Hcl
