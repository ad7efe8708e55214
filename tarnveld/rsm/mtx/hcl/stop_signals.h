#pragma once
// SIGINT, SIGTERM and SIGHUP while the tests run: they stop the run at the next device command
// instead of ending the process with a tape away from its slot or a drive in a test's block size.
#include <signal.h>

#include <cstddef>
#include <iterator>
#include <string>

#include "core/common/stop_request.h"

namespace Hcl {

// While one lives, the first of these signals records a stop of the run (Common::RequestStop),
// which the next device command acts on, and shows a line saying so at once on the console and
// in the log file of the tee in use (LogStream::WriteSignalLine); a second one, while that stop
// is pending or the tests put things back, ends the process at once by that signal. A signal
// the process ignores (as under nohup) stays ignored. The dispositions from before come back at
// the end. Handlers are installed with SA_RESTART, so device calls are not broken by EINTR.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
  static constexpr std::size_t kSignalCount = std::size(kSignals);

 private:
  struct sigaction previous_[kSignalCount] {};
  bool installed_[kSignalCount] = {};
};

// Runs `tests` inside StopSignals. A stop recorded that no command boundary acted on (it came
// after the last command) ends them as stopped all the same, once the handlers are gone: no
// signal can then be recorded and left unseen.
template <typename Tests>
void RunStoppable(Tests&& tests) {
  {
    const StopSignals signals;
    tests();
  }
  if (const int signal = Common::StopSignal(); signal != 0) throw Common::RunStopped{signal};
}

// "SIGINT", "SIGTERM" or "SIGHUP"; "signal N" for any other.
std::string StopSignalName(int signal);

}  // namespace Hcl
