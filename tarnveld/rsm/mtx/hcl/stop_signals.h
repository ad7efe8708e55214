#pragma once
// SIGINT, SIGTERM and SIGHUP while the tests run: they stop the run at the next device command
// instead of ending the process with a tape away from its slot or a drive in a test's block size.
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>

#include "core/common/stop_request.h"

namespace Hcl {

// While one lives, the first of these signals records a stop of the run (Common::RequestStop),
// which the next device command acts on, and shows a line saying so at once on the console and
// in the log file of the tee in use (LogStream::WriteSignalLine). A later one, while that stop is
// pending or the tests put things back, is judged by JudgeLaterSignal on what the stop has seen
// so far: the first stop again and a hangup are passed over; a second signal ends the process at
// once by that signal. A signal the process ignores (as under nohup) stays ignored. The
// dispositions from before come back at the end, unless a stop was recorded: the run then only
// ends, and a copy of its signal that comes late (a relay delayed while the tapes went back) must
// not end the process by that signal after all. Handlers are installed with SA_RESTART, so device
// calls are not broken by EINTR.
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
  // Sent by a process (kill, sigqueue, raise: si_code <= 0); a terminal's signals (Ctrl-C, a
  // hangup) come from the kernel, with no sending process.
  bool sentByProcess = false;
  // When the handler got it, on the monotonic clock.
  std::chrono::nanoseconds handled{0};
  // The process that sent it (si_pid); 0 when none did or it is not known.
  pid_t sender = 0;
};

// What a stop has seen when a later signal comes.
struct StopSoFar {
  // The signal that recorded the stop.
  ArrivedSignal first;
  // When its line was out on the console: written, or given up (no console, a failed write).
  // None while it waits, behind a console write in progress or in its own blocked write.
  std::optional<std::chrono::nanoseconds> lineOut;
  // The last SIGHUP passed over, or the first signal when it was a SIGHUP; signal 0: none.
  ArrivedSignal lastHangup;
};

// How long after the first signal's line is out another signal still is that first stop, and
// how long after a hangup a SIGTERM from the same process is that hangup.
inline constexpr std::chrono::milliseconds kSameStopWindow{500};

// What a stop signal that comes after the first one is to the run.
enum class LaterSignal {
  // The first stop over again: passed over.
  kTheFirstAgain,
  // A hangup: the terminal went away, which does not stop the put-back; passed over.
  kHangup,
  // A second signal: it ends the process at once and leaves the tapes where they are.
  kSecond,
};

// Any stop signal handled before the first's line is out on the console, or within
// kSameStopWindow after, is that first stop, whoever sent either, unless the terminal sent both
// (a second Ctrl-C). The window starts with the line, not with the first's handler, as a handler
// that blocks on a full console holds the others back. One stop often comes as several signals:
// `timeout` relays a Ctrl-C that the terminal sent to it and to the tool, and sends its own
// SIGTERM to the tool and then to its process group; a supervisor signals the group of `timeout`,
// which relays it; a closed terminal gets SIGHUP from the shell and then from the kernel; bash
// sends a stopped job SIGHUP and then SIGTERM when its terminal goes away; a service manager may
// send SIGTERM and then SIGHUP. A SIGHUP after that never ends the run, nor does a SIGTERM within
// kSameStopWindow after a hangup from the same process (bash's SIGTERM to a stopped job long after
// a Ctrl-C). A second Ctrl-C, or any other SIGINT or SIGTERM later than the window, is a second
// signal.
LaterSignal JudgeLaterSignal(const StopSoFar& stop, const ArrivedSignal& next) noexcept;

// Runs `tests` inside StopSignals. A stop recorded that no command boundary acted on (it came
// after the last command) ends them as stopped all the same, once the scope ended: a signal
// that comes later finds either the dispositions from before or that stop recorded, so none is
// recorded and left unseen.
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
