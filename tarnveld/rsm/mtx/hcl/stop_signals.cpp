#include "tarnveld/rsm/mtx/hcl/stop_signals.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "tarnveld/rsm/mtx/hcl/log_stream.h"

namespace Hcl {

namespace {

#define HCL_STOPPING_LINE(name)                                                                 \
  "Stopping on " name " after the command in progress; the tapes go back first. A second Ctrl-C, " \
  "or a SIGINT or SIGTERM more than half a second later, ends the run at once and leaves the "    \
  "tapes where they are.\n"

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

// What the stop has seen, for the handlers of later signals: lock-free atomics only. kNone: no
// time yet.
using Rep = std::chrono::nanoseconds::rep;
constexpr Rep kNone = std::numeric_limits<Rep>::min();
// When the first's line was out on the console.
std::atomic<Rep> lineOut{kNone};
std::atomic<Rep> lastLater{kNone};
std::atomic<bool> ctrlC{false};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<Rep>::is_always_lock_free);

std::optional<std::chrono::nanoseconds> Time(Rep time) noexcept {
  return time == kNone ? std::nullopt : std::optional(std::chrono::nanoseconds(time));
}

StopSoFar Recorded() noexcept {
  return {Time(lineOut.load()), Time(lastLater.load()), ctrlC.load()};
}

std::chrono::nanoseconds Now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void MarkLineOut() noexcept { lineOut.store(Now().count()); }

ArrivedSignal Arrived(int signal, const siginfo_t& info) noexcept { return {signal, info.si_code <= 0, Now()}; }

// The first signal records the stop and says so at once, as the command in progress may take
// minutes; the window of the signals that are that stop again starts once its line is out on
// the console. A later one of the same act, or a hangup, is passed over (JudgeLaterSignal) and
// moves the window on. A second signal gets the default action back and is raised again, so the
// process ends by it once the handler returns and the signal is unblocked.
extern "C" void RecordStop(int signal, siginfo_t* info, void*) {
  const ArrivedSignal arrived = Arrived(signal, *info);
  if (Common::StopSignal() == 0) {
    // Before the stop: a handler that sees the stop sees what it has seen so far.
    const StopSoFar stop = StartedBy(arrived);
    lineOut.store(kNone);
    lastLater.store(kNone);
    ctrlC.store(stop.ctrlC);
    Common::RequestStop(signal);
    if (const char* line = StoppingLine(signal)) {
      LogStream::WriteSignalLine(line, MarkLineOut);
    } else {
      MarkLineOut();
    }
    return;
  }
  const StopSoFar stop = Recorded();
  if (JudgeLaterSignal(stop, arrived) != LaterSignal::kSecond) {
    const StopSoFar after = PassedOver(stop, arrived);
    lastLater.store(after.lastLater->count());
    ctrlC.store(after.ctrlC);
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
  action.sa_sigaction = RecordStop;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  // One handler at a time: a second signal during the first's handler waits for it.
  sigemptyset(&action.sa_mask);
  for (const int signal : kSignals) sigaddset(&action.sa_mask, signal);
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    installed_[i] = sigaction(kSignals[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler != SIG_IGN &&
                    sigaction(kSignals[i], &action, nullptr) == 0;
  }
}

StopSignals::~StopSignals() {
  if (Common::StopSignal() != 0) return;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

bool IsCtrlC(const ArrivedSignal& signal) noexcept { return signal.signal == SIGINT && !signal.sentByProcess; }

LaterSignal JudgeLaterSignal(const StopSoFar& stop, const ArrivedSignal& next) noexcept {
  if (stop.ctrlC && IsCtrlC(next)) return LaterSignal::kSecond;
  // The window runs from the later of the first's line and the signal before this one.
  bool sameAct = true;
  if (stop.lineOut) {
    const std::chrono::nanoseconds since = std::max(*stop.lineOut, stop.lastLater.value_or(*stop.lineOut));
    sameAct = next.handled - since <= kSameStopWindow;
  }
  if (sameAct) return LaterSignal::kSameAct;
  return next.signal == SIGHUP ? LaterSignal::kHangup : LaterSignal::kSecond;
}

StopSoFar StartedBy(const ArrivedSignal& first) noexcept { return {std::nullopt, std::nullopt, IsCtrlC(first)}; }

StopSoFar PassedOver(StopSoFar stop, const ArrivedSignal& next) noexcept {
  stop.lastLater = next.handled;
  stop.ctrlC = stop.ctrlC || IsCtrlC(next);
  return stop;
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
