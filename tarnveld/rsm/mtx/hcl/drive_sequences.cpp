#include "tarnveld/rsm/mtx/hcl/drive_sequences.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tarnveld/rsm/mtx/hcl/cartridge_kind.h"
#include "tarnveld/rsm/mtx/hcl/drive_tests.h"
#include "tarnveld/rsm/mtx/hcl/rw_tests.h"
#include "tarnveld/rsm/mtx/include/computer.h"

namespace Hcl {

namespace {

// Why the erase, the data tests and the eject test leave the drive's cartridge alone (the
// sentence their warnings start with; empty when they may use it), asked of the drive once, when
// a test first needs it.
class SpareReason {
 public:
  explicit SpareReason(std::function<std::string(Mtx::Drive&)> question) : question_(std::move(question)) {}
  const std::string& Of(Mtx::Drive& drive) {
    if (!reason_) reason_ = question_(drive);
    return *reason_;
  }

 private:
  std::function<std::string(Mtx::Drive&)> question_;
  std::optional<std::string> reason_;
};

// The drive's sections; `identityWarning` is the identity section's warning when none of them
// erases or writes.
std::string TestDriveSections(const TestRunner& runner, const Scsi::DeviceIdentifier& id, const DriveTests& tests,
                              SpareReason& spare, const std::string& identityWarning) {
  std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
  const std::string name = runner.DeviceName(*drive);
  const bool erasesOrWrites = tests.erase || tests.dataSize != 0;
  TestDriveInquiry(runner, name, drive, erasesOrWrites ? std::string() : identityWarning);
  if (tests.tapeAttributes) TestTapeAttributes(runner, name, drive);
  if (!erasesOrWrites) return name;
  // Told once, before the first section that erases or writes.
  const std::string spared = spare.Of(*drive);
  if (tests.erase) TestErase(runner, name, drive, spared);
  if (tests.dataSize == 0) return name;
  // The data tests open the tape device node themselves; the changer model lets it go first.
  drive.reset();
  TestBasicOperations(runner, name, id, spared);
  TestReadingWriting(runner, name, id, tests.dataSize, spared);
  return name;
}

}  // namespace

std::string TestDrive(const TestRunner& runner, const Scsi::DeviceIdentifier& id, const DriveTests& tests,
                      Mtx::MediaType elementType, const std::string& whySpared) {
  // Without a section that would erase or write, the drive's identity carries the caller's
  // reason, so a drive whose tape is someone else's is never summed up as successful.
  SpareReason spare([&](Mtx::Drive& drive) {
    return !whySpared.empty() ? whySpared : WhySpared(SparedCartridgeKind(elementType, drive));
  });
  return TestDriveSections(runner, id, tests, spare, whySpared);
}

void TestStandaloneDrive(const TestRunner& runner, const DeviceTests& entry) {
  // The dialog always fills the drive tests of a standalone drive it lets test.
  const DriveTests tests = entry.driveTests.value;
  if (entry.driveIds.empty()) return;
  const Scsi::DeviceIdentifier id = entry.driveIds.begin()->second;
  // What the drive tells of its cartridge's kind, then what a library tells of the cartridges in
  // its drive slots that took no drive, one of which this drive may hold.
  SpareReason spare([&runner](Mtx::Drive& drive) {
    const std::string kind = WhySpared(SparedCartridgeKind(Mtx::MediaType::Unspecified, drive));
    return !kind.empty() ? kind : runner.unpairedCartridges.WhySpared(drive);
  });
  TestDriveSections(runner, id, tests, spare, {});
  if (!entry.eject) return;
  const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
  TestDriveEject(runner, runner.DeviceName(*drive), drive, [&] { return spare.Of(*drive); });
}

}  // namespace Hcl
