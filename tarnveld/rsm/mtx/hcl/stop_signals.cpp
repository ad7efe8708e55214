#include "tarnveld/rsm/mtx/hcl/stop_signals.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "tarnveld/rsm/mtx/hcl/log_stream.h"
#include "tarnveld/rsm/mtx/hcl/tapes_away.h"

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

// What the stop has seen, for the handlers of later signals: lock-free atomics only, a time as its
// count of nanoseconds or kNone.
using Rep = std::chrono::nanoseconds::rep;
constexpr Rep kNone = std::numeric_limits<Rep>::min();
std::atomic<Rep> lineOut{kNone};
std::atomic<Rep> lastPassedOver{kNone};
std::atomic<bool> ctrlC{false};
std::atomic<std::uint32_t> fromOthers{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<Rep>::is_always_lock_free &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::optional<std::chrono::nanoseconds> DecodedTime(Rep stored) noexcept {
  return stored == kNone ? std::nullopt : std::optional(std::chrono::nanoseconds(stored));
}

Rep EncodedTime(const std::optional<std::chrono::nanoseconds>& time) noexcept {
  return time ? time->count() : kNone;
}

StopSoFar Recorded() noexcept {
  return {DecodedTime(lineOut.load()), DecodedTime(lastPassedOver.load()), ctrlC.load(), fromOthers.load()};
}

// What a later signal's handler reads of the stop, as the stop has seen it; the time its line came
// out is kept as MarkLineOut stored it.
void Record(const StopSoFar& stop) noexcept {
  lastPassedOver.store(EncodedTime(stop.lastPassedOver));
  ctrlC.store(stop.ctrlC);
  fromOthers.store(stop.fromOthers);
}

// The bit of `signal` in StopSoFar::fromOthers.
std::uint32_t Bit(int signal) noexcept { return signal > 0 && signal < 32 ? std::uint32_t{1} << signal : 0; }

std::chrono::nanoseconds Now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void MarkLineOut() noexcept { lineOut.store(Now().count()); }

ArrivedSignal Arrived(int signal, const siginfo_t& info) noexcept {
  const bool sentByProcess = info.si_code <= 0;
  return {signal, sentByProcess, Now(), sentByProcess && info.si_pid == getppid()};
}

// The first signal records the stop and says so at once, as the command in progress may take
// minutes; the window of the signals that are that stop again starts once its line is out on
// the console. A later one of the same act, or a hangup, is passed over (JudgeLaterSignal) and
// moves the window on. A second signal first names the tapes the run leaves away, then gets the
// default action back and is raised again, so the process ends by it once the handler returns
// and the signal is unblocked.
extern "C" void RecordStop(int signal, siginfo_t* info, void*) {
  const ArrivedSignal arrived = Arrived(signal, *info);
  if (Common::StopSignal() == 0) {
    // Before the stop: a handler that sees the stop sees what it has seen so far.
    lineOut.store(kNone);
    Record(StartedBy(arrived));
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
    Record(PassedOver(stop, arrived));
    return;
  }
  {
    const TapesAway::Reader away;
    LogStream::WriteLastLines(away.Text());
  }
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  raise(signal);
}

// Suspending the run would leave the tapes away and the drive in a test's block size for as long
// as nobody resumes it, and a wrapper that runs the tool on a terminal of its own may never resume
// it once its terminal is gone. So Ctrl-Z only gets a line saying so.
extern "C" void RefuseSuspend(int, siginfo_t*, void*) {
  LogStream::WriteSignalLine(
      "The run cannot be suspended while the tests run, as tapes may be away from their slots; Ctrl-C stops it "
      "after the command in progress and puts the tapes back.\n",
      nullptr);
}

// Installs `handler` for `signal`, keeping what was there in `previous`, unless the process ignores
// the signal; true when installed. Each handler blocks every other signal handled here, so one
// runs at a time: a later signal during the first's handler waits for it.
bool Install(int signal, void (*handler)(int, siginfo_t*, void*), struct sigaction& previous) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (const int blocked : StopSignals::kSignals) sigaddset(&action.sa_mask, blocked);
  sigaddset(&action.sa_mask, SIGTSTP);
  return sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler != SIG_IGN &&
         sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

StopSignals::StopSignals() {
  for (std::size_t i = 0; i < kSignalCount; ++i) installed_[i] = Install(kSignals[i], RecordStop, previous_[i]);
  suspendInstalled_ = Install(SIGTSTP, RefuseSuspend, previousSuspend_);
}

StopSignals::~StopSignals() {
  // Once the tests are over, Ctrl-Z suspends as usual.
  if (suspendInstalled_) sigaction(SIGTSTP, &previousSuspend_, nullptr);
  if (Common::StopSignal() != 0) return;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (installed_[i]) sigaction(kSignals[i], &previous_[i], nullptr);
  }
}

bool IsCtrlC(const ArrivedSignal& signal) noexcept { return signal.signal == SIGINT && !signal.sentByProcess; }

LaterSignal JudgeLaterSignal(const StopSoFar& stop, const ArrivedSignal& next) noexcept {
  if (stop.ctrlC && IsCtrlC(next)) return LaterSignal::kSecond;
  if (next.fromParent && (stop.fromOthers & Bit(next.signal)) != 0) return LaterSignal::kSameAct;
  // The window runs from the later of the first's line and the signal before this one.
  bool sameAct = true;
  if (stop.lineOut) {
    const std::chrono::nanoseconds since = std::max(*stop.lineOut, stop.lastPassedOver.value_or(*stop.lineOut));
    sameAct = next.handled - since <= kSameStopWindow;
  }
  if (sameAct) return LaterSignal::kSameAct;
  return next.signal == SIGHUP ? LaterSignal::kHangup : LaterSignal::kSecond;
}

StopSoFar StartedBy(const ArrivedSignal& first) noexcept {
  return {std::nullopt, std::nullopt, IsCtrlC(first), first.fromParent ? 0 : Bit(first.signal)};
}

StopSoFar PassedOver(StopSoFar stop, const ArrivedSignal& next) noexcept {
  stop.lastPassedOver = next.handled;
  stop.ctrlC = stop.ctrlC || IsCtrlC(next);
  if (!next.fromParent) stop.fromOthers |= Bit(next.signal);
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
