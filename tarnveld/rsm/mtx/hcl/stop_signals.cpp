#include "tarnveld/rsm/mtx/hcl/stop_signals.h"

#include "tarnveld/rsm/mtx/hcl/log_stream.h"

namespace Hcl {

namespace {

#define HCL_STOPPING_LINE(name)                                                                 \
  "Stopping on " name " after the command in progress; the tapes go back first. A second signal " \
  "ends the run at once and leaves the tapes where they are.\n"

// The line the first signal shows at once, ready made for the handler; none for another signal.
const char* StoppingLine(int signal) {
  switch (signal) {
    case SIGINT:
      return HCL_STOPPING_LINE("SIGINT");
    case SIGTERM:
      return HCL_STOPPING_LINE("SIGTERM");
    case SIGHUP:
      return HCL_STOPPING_LINE("SIGHUP");
    default:
      return nullptr;
  }
}

#undef HCL_STOPPING_LINE

// The first signal records the stop and says so at once, as the command in progress may take
// minutes; a second one gets the default action back and is raised again, so the process ends
// by it once the handler returns and the signal is unblocked.
extern "C" void RecordStop(int signal) {
  if (Common::StopSignal() == 0) {
    Common::RequestStop(signal);
    if (const char* line = StoppingLine(signal)) LogStream::WriteSignalLine(line);
    return;
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

}  // namespace

StopSignals::StopSignals() {
  struct sigaction action {};
  action.sa_handler = RecordStop;
  action.sa_flags = SA_RESTART;
  // One handler at a time: a second signal during the first's handler waits for it.
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    installed_[i] = sigaction(kSignals[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler != SIG_IGN &&
                    sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

std::string StopSignalName(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace Hcl
