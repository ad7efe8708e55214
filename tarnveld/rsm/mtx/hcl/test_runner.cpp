/*
 * Runs one device group's tests and measures the intervals of the speed tests. TestDevice sends a
 * standalone drive to TestStandaloneDrive. For a library, it resolves the changer's name once
 * through DeviceName, which uses the run's sharedNames, and hands that name to every library,
 * drive-in-changer and eject test. ElapsedMilliseconds stands alone and is used by the timed
 * tests.
 */
#include "tarnveld/rsm/mtx/hcl/test_runner.h"

#include <memory>
#include <string>

#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/changer_moves.h"
#include "tarnveld/rsm/mtx/hcl/changer_tests.h"
#include "tarnveld/rsm/mtx/hcl/devices.h"
#include "tarnveld/rsm/mtx/hcl/drive_in_changer.h"
#include "tarnveld/rsm/mtx/hcl/drive_sequences.h"
#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/include/computer.h"

namespace Hcl {

void TestRunner::TestDevice(const DeviceTests& entry) const {
  // An entry without changer tests is a standalone drive, and TestStandaloneDrive runs all of its
  // tests.
  if (entry.changerTests.IsEmpty()) {
    TestStandaloneDrive(*this, entry);
    return;
  }
  const ChangerTests& tests = entry.changerTests.value;
  const std::shared_ptr<Mtx::Changer> changer = computer->GetChanger(tests.changer);
  // The library's own sections and its line of the summary carry the changer's name.
  const std::string name = DeviceName(*changer);
  if (tests.inquiry) TestChangerInquiry(*this, name, changer);
  if (tests.inventory) TestInventory(*this, name, changer);
  if (tests.move) TestMoveBetweenSlots(name, changer);
  // Each drive of the library gets the same drive tests, in the iteration order of driveIds.
  if (!entry.driveTests.IsEmpty()) {
    for (const auto& [address, drive] : entry.driveIds) {
      TestDriveInChanger(*this, name, changer, address, drive, entry.driveTests.value);
    }
  }
  // The eject test runs after every drive test of this library.
  if (entry.eject) TestChangerEject(*this, name, changer);
}

std::string TestRunner::DeviceName(Mtx::Device& device) const { return GetDeviceName(device, sharedNames); }

// Both parts are widened to 64 bits before subtracting, so a smaller end millisecond only lowers
// the total: 10.900 to 12.700 gives 2 × 1000 + (700 − 900) = 1800.
std::int64_t ElapsedMilliseconds(const Common::DateTime& start, const Common::DateTime& end) {
  const std::int64_t seconds = static_cast<std::int64_t>(end.ToTimeT()) - static_cast<std::int64_t>(start.ToTimeT());
  return seconds * 1000 +
         (static_cast<std::int64_t>(end.GetMilliseconds()) - static_cast<std::int64_t>(start.GetMilliseconds()));
}

}  // namespace Hcl
