#include "tarnveld/rsm/mtx/hcl/device_run.h"

#include <vector>

#include "tarnveld/rsm/common/include/configuration.h"
#include "tarnveld/rsm/mtx/hcl/dialog.h"
#include "tarnveld/rsm/mtx/hcl/key_wait.h"
#include "tarnveld/rsm/mtx/hcl/prompts.h"
#include "tarnveld/rsm/mtx/hcl/report_offer.h"
#include "tarnveld/rsm/mtx/hcl/section.h"
#include "tarnveld/rsm/mtx/hcl/stop_signals.h"
#include "tarnveld/rsm/mtx/hcl/test_runner.h"
#include "tarnveld/rsm/mtx/include/computer.h"
#include "tarnveld/rsm/scsi/include/computer.h"

namespace Hcl {

DevicesConfiguration LoadConfiguration(const String& path) { return Rsm::LoadDevicesConfiguration(path); }

std::shared_ptr<Mtx::Computer> CreateComputer(const DevicesConfiguration& configuration) {
  const std::shared_ptr<Scsi::Computer> scsi(Scsi::CreateComputer());
  return std::shared_ptr<Mtx::Computer>(::CreateComputer(scsi, configuration));
}

int RunDeviceTests(const Options& options) {
  LogStream& tee = Log();
  DevicesConfiguration configuration = LoadConfiguration(options.GetMtxConfigurationPath());
  const std::shared_ptr<Mtx::Computer> computer = CreateComputer(configuration);
  TestRunner runner{computer.get(), &configuration};
  std::vector<UnpairedDriveSlots> unpaired;
  const std::vector<DeviceTests> tests = ConfigureTests(*computer, options, runner.sharedNames, unpaired);
  runner.unpairedCartridges = UnpairedCartridges(std::move(unpaired));
  if (tests.empty()) {
    // Also with the pause disabled: the user reads why nothing was tested.
    WaitForKey();
    return -1;
  }
  if (!options.GetSilent()) {
    tee << std::endl << std::endl;
    const bool perform = AskYesNo("All tests are configured. Perform testing?", true);
    // Without an answer nothing is written over: end of input (a run from a script, under
    // nohup) or a read error is no consent to the tests.
    if (InputEnded()) {
      tee << std::endl << "No answer was read, so no tests are performed." << std::endl;
      return -1;
    }
    if (!perform) return -1;
  }
  RunStoppable([&] {
    for (const DeviceTests& entry : tests) runner.TestDevice(entry);
  });
  tee << std::endl << "All tests are finished." << std::endl << std::endl << "Summary:" << std::endl;
  PrintSummary();
  // The report is what was shown up to here; the upload questions are not part of it.
  OfferReportUpload(options, tee.GetCapturedText());
  if (options.GetPause()) WaitForKey();
  return 0;
}

}  // namespace Hcl
