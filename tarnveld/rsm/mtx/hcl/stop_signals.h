#pragma once
// SIGINT, SIGTERM and SIGHUP while the tests run: they stop the run at the next device command
// instead of ending the process with a tape away from its slot or a drive in a test's block size.
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>

#include "core/common/stop_request.h"

namespace Hcl {

// While one lives, the first of these signals records a stop of the run (Common::RequestStop),
// which the next device command acts on, and shows a line saying so at once on the console and
// in the log file of the tee in use (LogStream::WriteSignalLine). The same signal that the same
// process sends again within kSameSignalWindow of the first is that first one and does nothing
// more (see IsTheFirstSignalAgain); any other, while that stop is pending or the tests put things
// back, is a second signal and ends the process at once by that signal. A signal the process
// ignores (as under nohup) stays ignored. The dispositions from before come back at the end.
// Handlers are installed with SA_RESTART, so device calls are not broken by EINTR.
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

// A stop signal as its handler got it.
struct ArrivedSignal {
  int signal = 0;
  // Sent by a process (kill, sigqueue, raise: si_code <= 0), the one of `pid`; a terminal's
  // signals (Ctrl-C, a hangup) come from the kernel and tell no sender.
  bool sentByProcess = false;
  pid_t pid = 0;
  // When the handler got it, on the monotonic clock.
  std::chrono::nanoseconds handled{0};
};

// How long after the first signal the same one from the same process still is that first one.
inline constexpr std::chrono::milliseconds kSameSignalWindow{500};

// Whether `next` is `first` over again rather than a second signal: the same signal, sent by
// the process that sent the first, handled within kSameSignalWindow of it. `timeout` sends its
// SIGTERM to the tool and then to its process group; one expiry must put the tapes back. A
// second Ctrl-C, a signal from another process, or one that comes later is a second signal.
bool IsTheFirstSignalAgain(const ArrivedSignal& first, const ArrivedSignal& next) noexcept;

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
