// The tool's entry: greets the user and takes the command line. The device steps of the
// run follow as they are built.
#include <iostream>

#include "core/common/error.h"
#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/options.h"

// The log tee of the whole run: created before main, so the log file exists from the
// first line, and closed by the exit handlers, also when a prompt or "--help" ends the run.
Hcl::LogStream g_logStream(std::cout, "brenvik_tape_hcl.txt");

int main(int argc, char** argv) {
  Hcl::LogStream& tee = Hcl::Log();
  try {
    tee << "Welcome to Brenvik Hardware Compatibility Tool for Tape Devices." << std::endl;
    const Hcl::Options options = Hcl::ParseCommandLine(argc, argv);
    (void)options;
  } catch (const Common::Error& error) {
    tee << Common::Utf16ToUtf8(Common::FormatErrorText(error));
    return -1;
  }
  return 0;
}
