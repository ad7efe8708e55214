#include "tarnveld/rsm/mtx/hcl/stop_signals.h"

#include <time.h>

#include <atomic>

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

// The first signal as its handler recorded it, for the handlers of later ones: lock-free
// atomics only.
struct RecordedSignal {
  std::atomic<int> signal{0};
  std::atomic<bool> sentByProcess{false};
  std::atomic<std::chrono::nanoseconds::rep> handled{0};

  void Store(const ArrivedSignal& arrived) noexcept {
    signal.store(arrived.signal);
    sentByProcess.store(arrived.sentByProcess);
    handled.store(arrived.handled.count());
  }
  ArrivedSignal Load() const noexcept {
    return {signal.load(), sentByProcess.load(), std::chrono::nanoseconds(handled.load())};
  }
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<std::chrono::nanoseconds::rep>::is_always_lock_free);

RecordedSignal firstSignal;

ArrivedSignal Arrived(int signal, const siginfo_t& info) noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {signal, info.si_code <= 0, std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)};
}

// The first signal records the stop and says so at once, as the command in progress may take
// minutes; a later one that is that stop again, or a hangup, is passed over (JudgeLaterSignal).
// A second signal gets the default action back and is raised again, so the process ends by it
// once the handler returns and the signal is unblocked.
extern "C" void RecordStop(int signal, siginfo_t* info, void*) {
  const ArrivedSignal arrived = Arrived(signal, *info);
  if (Common::StopSignal() == 0) {
    // Before the stop: a handler that sees the stop sees where it came from.
    firstSignal.Store(arrived);
    Common::RequestStop(signal);
    if (const char* line = StoppingLine(signal)) LogStream::WriteSignalLine(line);
    return;
  }
  if (JudgeLaterSignal(firstSignal.Load(), arrived) != LaterSignal::kSecond) return;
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

LaterSignal JudgeLaterSignal(const ArrivedSignal& first, const ArrivedSignal& next) noexcept {
  const bool withinWindow = next.handled >= first.handled && next.handled - first.handled <= kSameStopWindow;
  if (withinWindow && (first.sentByProcess || next.sentByProcess)) return LaterSignal::kTheFirstAgain;
  if (next.signal == SIGHUP) return LaterSignal::kHangup;
  return LaterSignal::kSecond;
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
