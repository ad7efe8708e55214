#include "tarnveld/rsm/mtx/hcl/drive_sequences.h"

#include <memory>
#include <string>

#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"
#include "tarnveld/rsm/mtx/hcl/drive_tests.h"
#include "tarnveld/rsm/mtx/hcl/rw_tests.h"
#include "tarnveld/rsm/mtx/include/computer.h"

namespace Hcl {

std::string TestDrive(const TestRunner& runner, const Scsi::DeviceIdentifier& id, const DriveTests& tests,
                      Mtx::MediaType elementType, const std::string& whySpared) {
  std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
  const std::string name = runner.DeviceName(*drive);
  const bool erasesOrWrites = tests.erase || tests.dataSize != 0;
  // Without a section that would erase or write, the drive's identity carries the caller's
  // reason, so a drive whose tape is someone else's is never summed up as successful.
  TestDriveInquiry(runner, name, drive, erasesOrWrites ? std::string() : whySpared);
  if (tests.tapeAttributes) TestTapeAttributes(runner, name, drive);
  if (!erasesOrWrites) return name;
  // Told once, before the first section that erases or writes.
  const std::string spared = !whySpared.empty() ? whySpared : WhySpared(SparedCartridgeKind(elementType, *drive));
  if (tests.erase) TestErase(runner, name, drive, spared);
  if (tests.dataSize == 0) return name;
  // The data tests open the tape device node themselves; the changer model lets it go first.
  drive.reset();
  TestBasicOperations(runner, name, id, spared);
  TestReadingWriting(runner, name, id, tests.dataSize, spared);
  return name;
}

void TestStandaloneDrive(const TestRunner& runner, const DeviceTests& entry) {
  // The dialog always fills the drive tests of a standalone drive it lets test.
  const DriveTests tests = entry.driveTests.value;
  if (entry.driveIds.empty()) return;
  const Scsi::DeviceIdentifier id = entry.driveIds.begin()->second;
  TestDrive(runner, id, tests, Mtx::MediaType::Unspecified);
  if (!entry.eject) return;
  const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
  TestDriveEject(runner, runner.DeviceName(*drive), drive);
}

}  // namespace Hcl
