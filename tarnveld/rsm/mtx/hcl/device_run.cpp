#include "tarnveld/rsm/mtx/hcl/device_run.h"

#include <memory>
#include <ostream>

#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/mtx/hcl/changer_listing.h"
#include "tarnveld/rsm/mtx/hcl/changer_moves.h"
#include "tarnveld/rsm/mtx/hcl/changer_tests.h"
#include "tarnveld/rsm/mtx/hcl/devices.h"
#include "tarnveld/rsm/mtx/hcl/dialog.h"
#include "tarnveld/rsm/mtx/hcl/drive_tests.h"
#include "tarnveld/rsm/mtx/hcl/key_wait.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/prompts.h"
#include "tarnveld/rsm/mtx/hcl/report_offer.h"
#include "tarnveld/rsm/mtx/hcl/section.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/computer.h"

namespace Hcl {

namespace {

void TestStandaloneDrive(const TestRunner& runner, const DeviceTests& entry) {
  const DriveTests tests = entry.driveTests.value;
  const Scsi::DeviceIdentifier id = entry.driveIds.begin()->second;
  {
    const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
    const std::string name = GetDeviceName(*drive);
    TestDriveInquiry(runner, name, drive);
    if (tests.tapeAttributes) TestTapeAttributes(runner, name, drive);
    if (tests.erase) TestErase(runner, name, drive);
  }
  if (entry.eject) {
    const std::shared_ptr<Mtx::Drive> drive = runner.computer->GetDrive(id);
    TestDriveEject(runner, GetDeviceName(*drive), drive);
  }
}

}  // namespace

void TestDevice(const TestRunner& runner, const DeviceTests& entry) {
  if (entry.changerTests.IsEmpty()) {
    TestStandaloneDrive(runner, entry);
    return;
  }
  const ChangerTests& tests = entry.changerTests.value;
  const std::shared_ptr<Mtx::Changer> changer = runner.computer->GetChanger(tests.changer);
  const std::string name = GetDeviceName(*changer);
  if (tests.inquiry) TestChangerInquiry(runner, name, changer);
  if (tests.inventory) TestInventory(runner, name, changer);
  if (tests.move) TestMoveBetweenSlots(runner, name, changer);
  if (entry.eject) TestChangerEject(runner, name, changer);
}

int RunDeviceTests(const Options& options) {
  LogStream& tee = Log();
  DevicesConfiguration configuration = Rsm::LoadDevicesConfiguration(options.GetMtxConfigurationPath());
  const std::shared_ptr<Scsi::Computer> scsi(Scsi::CreateComputer());
  const std::shared_ptr<Mtx::Computer> computer(CreateComputer(scsi, configuration));
  const std::vector<DeviceTests> tests = ConfigureTests(*computer, options);
  if (tests.empty()) {
    WaitForKey();
    return -1;
  }
  if (!options.GetSilent()) {
    tee << std::endl << std::endl;
    if (!AskYesNo("All tests are configured. Perform testing?", true)) return -1;
  }
  const TestRunner runner{computer.get(), &configuration};
  for (const DeviceTests& entry : tests) TestDevice(runner, entry);
  tee << std::endl << "All tests are finished." << std::endl << std::endl << "Summary:" << std::endl;
  PrintSummary();
  // The report is what was shown up to here; the upload questions are not part of it.
  OfferReportUpload(options, tee.GetCapturedText());
  if (options.GetPause()) WaitForKey();
  return 0;
}

}  // namespace Hcl
