#pragma once
// The run of the tool after the command line: the device configuration, the computers, the
// dialog, the tests, the summary, the report and the final key wait.
#include <exception>
#include <memory>
#include <ostream>
#include <string>

#include "core/common/error.h"
#include "core/common/stop_request.h"
#include "core/common/strings.h"
#include "tarnveld/rsm/common/include/devices_configuration.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/stop_signals.h"

namespace Mtx {
class Computer;
}

namespace Hcl {

// The device configuration: the file at path (relative to the current directory unless it
// starts with "/"), else the configuration folder's file, else the bundled one, else the
// built-in values. A file that does not load throws its error.
DevicesConfiguration LoadConfiguration(const String& path);

// The changer computer over a new SCSI computer, with its own copy of the configuration.
std::shared_ptr<Mtx::Computer> CreateComputer(const DevicesConfiguration& configuration);

// From the device configuration to the final key wait. Returns the exit status of main: 0,
// or -1 when no device is to be tested or the user declines to start the tests. Errors
// outside a test section go on to the caller; no summary is printed then. While the tests
// run, SIGINT, SIGTERM and SIGHUP stop them (see StopSignals): Common::RunStopped goes on to
// the caller too, once the tests have put back what they changed.
int RunDeviceTests(const Options& options);

// Runs the steps and returns what they return. An error that leaves them is printed through
// the log tee (a Common::Error as its text form, without a line end; a standard exception
// as its message; anything else as an internal error) and gives -1. A run stopped by a signal
// gives a line naming the signal and 128 + its number, as a shell reports a process that the
// signal ended. No key wait follows.
template <typename Steps>
int RunReportingErrors(Steps&& steps) {
  LogStream& tee = Log();
  try {
    return steps();
  } catch (const Common::RunStopped& stop) {
    tee << "The run was stopped by " << StopSignalName(stop.signal) << "." << std::endl;
    return 128 + stop.signal;
  } catch (const Common::Error& error) {
    tee << Common::Utf16ToUtf8(Common::FormatErrorText(error));
  } catch (const std::exception& error) {
    tee << "Internal error: " << error.what() << std::endl;
  } catch (...) {
    tee << "Internal error: unknown exception." << std::endl;
  }
  return -1;
}

}  // namespace Hcl
