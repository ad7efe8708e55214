#include "tarnveld/rsm/mtx/hcl/stop_signals.h"

#include <time.h>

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

// A signal as its handler recorded it, for the handlers of later ones: lock-free atomics only.
struct RecordedSignal {
  std::atomic<int> signal{0};
  std::atomic<bool> sentByProcess{false};
  std::atomic<std::chrono::nanoseconds::rep> handled{0};
  std::atomic<pid_t> sender{0};

  void Store(const ArrivedSignal& arrived) noexcept {
    signal.store(arrived.signal);
    sentByProcess.store(arrived.sentByProcess);
    handled.store(arrived.handled.count());
    sender.store(arrived.sender);
  }
  ArrivedSignal Load() const noexcept {
    return {signal.load(), sentByProcess.load(), std::chrono::nanoseconds(handled.load()), sender.load()};
  }
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<std::chrono::nanoseconds::rep>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free);

// What the stop has seen: its first signal, when that one's line was out on the console
// (kNotOut: not yet) and the last hangup passed over.
RecordedSignal firstSignal;
constexpr std::chrono::nanoseconds::rep kNotOut = std::numeric_limits<std::chrono::nanoseconds::rep>::min();
std::atomic<std::chrono::nanoseconds::rep> lineOut{kNotOut};
RecordedSignal lastHangup;

StopSoFar Recorded() noexcept {
  const auto out = lineOut.load();
  return {firstSignal.Load(), out == kNotOut ? std::nullopt : std::optional(std::chrono::nanoseconds(out)),
          lastHangup.Load()};
}

std::chrono::nanoseconds Now() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void MarkLineOut() noexcept { lineOut.store(Now().count()); }

ArrivedSignal Arrived(int signal, const siginfo_t& info) noexcept {
  const bool sentByProcess = info.si_code <= 0;
  return {signal, sentByProcess, Now(), sentByProcess ? info.si_pid : 0};
}

// The first signal records the stop and says so at once, as the command in progress may take
// minutes; the window of the signals that are that stop again starts once its line is out on
// the console. A later one that is that stop again, or a hangup, is passed over
// (JudgeLaterSignal). A second signal gets the default action back and is raised again, so the
// process ends by it once the handler returns and the signal is unblocked.
extern "C" void RecordStop(int signal, siginfo_t* info, void*) {
  const ArrivedSignal arrived = Arrived(signal, *info);
  if (Common::StopSignal() == 0) {
    // Before the stop: a handler that sees the stop sees what it has seen so far.
    firstSignal.Store(arrived);
    lineOut.store(kNotOut);
    lastHangup.Store(signal == SIGHUP ? arrived : ArrivedSignal{});
    Common::RequestStop(signal);
    if (const char* line = StoppingLine(signal)) {
      LogStream::WriteSignalLine(line, MarkLineOut);
    } else {
      MarkLineOut();
    }
    return;
  }
  const LaterSignal judged = JudgeLaterSignal(Recorded(), arrived);
  if (signal == SIGHUP) lastHangup.Store(arrived);
  if (judged != LaterSignal::kSecond) return;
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

LaterSignal JudgeLaterSignal(const StopSoFar& stop, const ArrivedSignal& next) noexcept {
  const bool withinWindow = !stop.lineOut || next.handled - *stop.lineOut <= kSameStopWindow;
  if (withinWindow && (stop.first.sentByProcess || next.sentByProcess)) return LaterSignal::kTheFirstAgain;
  if (next.signal == SIGHUP) return LaterSignal::kHangup;
  // bash hangs up a stopped job with SIGHUP and then SIGTERM.
  const ArrivedSignal& hangup = stop.lastHangup;
  const bool termOfTheHangup = next.signal == SIGTERM && hangup.signal == SIGHUP && hangup.sentByProcess &&
                               next.sentByProcess && next.sender != 0 && next.sender == hangup.sender &&
                               next.handled >= hangup.handled && next.handled - hangup.handled <= kSameStopWindow;
  return termOfTheHangup ? LaterSignal::kHangup : LaterSignal::kSecond;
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
