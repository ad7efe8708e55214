#pragma once
// SIGINT, SIGTERM and SIGHUP while the tests run: they stop the run at the next device command
// instead of ending the process with a tape away from its slot or a drive in a test's block size.
// SIGTSTP (Ctrl-Z) does not suspend the run meanwhile, for the same reason.
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "core/common/stop_request.h"
#include "tarnveld/rsm/mtx/hcl/tapes_away.h"

namespace Hcl {

// While one lives, the first of these signals records a stop of the run (Common::RequestStop),
// which the next device command acts on, and shows a line saying so at once on the console and
// in the log file of the tee in use (LogStream::WriteSignalLine). A later one, while that stop is
// pending or the tests put things back, is judged by JudgeLaterSignal on what the stop has seen
// so far: a signal of the same act and a hangup are passed over; a second signal ends the process
// at once by that signal, after the lines that name the tapes the run leaves away (TapesAway). A
// SIGTSTP gets a line that says the run cannot be suspended now, and the run goes on; the
// disposition it had comes back at the end. A signal the process ignores (as under nohup) stays
// ignored. The dispositions of the stop signals from before come back at the end, unless a stop
// was recorded: the run then only ends, and a copy of its signal that comes late (a relay delayed
// while the tapes went back) must not end the process by that signal after all. Handlers are
// installed with SA_RESTART, so device calls are not broken by EINTR.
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
  struct sigaction previousSuspend_ {};
  bool suspendInstalled_ = false;
};

// A stop signal as its handler got it.
struct ArrivedSignal {
  int signal = 0;
  // Sent by a process (kill, sigqueue, raise: si_code <= 0); a terminal's signals (Ctrl-C, a
  // hangup) come from the kernel, with no sending process.
  bool sentByProcess = false;
  // When the handler got it, on the monotonic clock.
  std::chrono::nanoseconds handled{0};
  // Sent by the process that started this one: a relay that runs the tool (`timeout`, `sudo`)
  // passes on what it got.
  bool fromParent = false;
};

// A Ctrl-C: SIGINT from the terminal.
bool IsCtrlC(const ArrivedSignal& signal) noexcept;

// What a stop has seen when a later signal comes.
struct StopSoFar {
  // When the line of the signal that recorded the stop was out on the console: written, or given
  // up (no console, a failed write). None while it waits, behind a console write in progress or
  // in its own blocked write.
  std::optional<std::chrono::nanoseconds> lineOut;
  // When the last signal passed over since the first was handled (one of the same act, or a
  // hangup); none before the second.
  std::optional<std::chrono::nanoseconds> lastPassedOver;
  // A Ctrl-C has come in this stop: the first signal, or one passed over since.
  bool ctrlC = false;
  // The signals this stop has had from a sender other than the parent, a bit each (1 << signal):
  // the parent's signal of such a kind is its copy.
  std::uint32_t fromOthers = 0;
};

// How long after the signal before it (after the first's line is out, for the second) a signal is
// still part of the act that stopped the run.
inline constexpr std::chrono::milliseconds kSameStopWindow{500};

// What a stop signal that comes after the first one is to the run.
enum class LaterSignal {
  // Another signal of the act that stopped the run: a copy, a relay's, the shell's next one.
  // Passed over.
  kSameAct,
  // A hangup on its own, later than the window: the terminal went away, which does not stop the
  // put-back. Passed over like kSameAct, and like it moves the window on.
  kHangup,
  // A second signal: it ends the process at once and leaves the tapes where they are.
  kSecond,
};

// One act of stopping often comes as several signals, from several senders and in any order:
// `timeout` relays a Ctrl-C that the terminal sent to it and to the tool, and sends its own
// SIGTERM to the tool and then to its process group; a closed terminal gets SIGHUP from the shell
// and then from the kernel; bash hangs up a stopped job with SIGHUP and then SIGTERM, and a relay
// in between (`timeout`, `su`, `runuser`, a service manager) copies each. So whoever sent it, a
// signal handled before the first's line is out on the console, or within kSameStopWindow after
// the later of that line and the signal before it, is that same act and is passed over. The window
// starts with the line, not with the first's handler, as a handler that blocks on a full console
// holds the others back. A relay's copy is that act however late it is handled: a signal from the
// parent of a kind that this stop had from another sender (the terminal's Ctrl-C, the shell's
// hangup, which reach the relay too) may be sent at once and handled long after, where the relay or
// the tool got no processor for a while. The way out stays open: a Ctrl-C after an earlier Ctrl-C of this stop
// (a second Ctrl-C, however soon and whatever copies came between), or a SIGINT or SIGTERM later
// than the window, is a second signal. A SIGHUP never is: the terminal went away, and the tapes
// go back all the same.
LaterSignal JudgeLaterSignal(const StopSoFar& stop, const ArrivedSignal& next) noexcept;

// What a stop has seen when `first` recorded it, before its line is out.
StopSoFar StartedBy(const ArrivedSignal& first) noexcept;

// What the stop has seen once `next`, a later signal that did not end the process, was passed
// over.
StopSoFar PassedOver(StopSoFar stop, const ArrivedSignal& next) noexcept;

// Runs `tests` inside StopSignals, with no tape away yet. A stop recorded that no command boundary acted on (it came
// after the last command) ends them as stopped all the same, once the scope ended: a signal
// that comes later finds either the dispositions from before or that stop recorded, so none is
// recorded and left unseen.
template <typename Tests>
void RunStoppable(Tests&& tests) {
  {
    const StopSignals signals;
    TapesAway::Clear();
    tests();
  }
  if (const int signal = Common::StopSignal(); signal != 0) throw Common::RunStopped{signal};
}

// "SIGINT", "SIGTERM" or "SIGHUP"; "signal N" for any other.
std::string StopSignalName(int signal);

}  // namespace Hcl
