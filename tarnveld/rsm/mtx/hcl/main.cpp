// The tool's entry: greets the user, takes the command line and runs the tests.
#include <csignal>
#include <iostream>

#include "tarnveld/rsm/mtx/hcl/device_run.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/options.h"
#include "tarnveld/rsm/mtx/hcl/standard_descriptors.h"

// Runs before every other static initialiser of the program, so that a standard descriptor
// the tool was started without is taken by /dev/null and not by the log file.
[[gnu::constructor(101)]] static void OpenStandardDescriptorsFirst() { Hcl::OpenClosedStandardDescriptors(); }

// The log tee of the whole run: created before main, so the log file exists from the
// first line, and closed by the exit handlers, also when a prompt or "--help" ends the run.
Hcl::LogStream g_logStream(std::cout, "brenvik_tape_hcl.txt");

int main(int argc, char** argv) {
  // A console that goes away (`| head`, a terminal closed) must not end the run half done,
  // with a tape in a drive and the drive in a test's block size: its writes fail instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor a file-size limit (`ulimit -f`) that the log file reaches: its writes fail as on a full
  // disk, the file ends there and the console gets the rest of the run.
  std::signal(SIGXFSZ, SIG_IGN);
  return Hcl::RunReportingErrors([&] {
    Hcl::Log() << "Welcome to Brenvik Hardware Compatibility Tool for Tape Devices." << std::endl;
    const Hcl::Options options = Hcl::ParseCommandLine(argc, argv);
    return Hcl::RunDeviceTests(options);
  });
}
