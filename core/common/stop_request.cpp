/*
 * Keeps one process-wide stop signal in an atomic and a per-thread count of live CleanupCommands
 * scopes. StopAtCommandBoundary throws RunStopped only when a signal is stored, the count is 0 and
 * no exception is unwinding.
 */
#include "core/common/stop_request.h"

#include <atomic>
#include <exception>

namespace Common {

namespace {

// Written from a signal handler: only a lock-free atomic is safe there.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

thread_local int cleanupDepth = 0;

}  // namespace

// The signal is stored only over 0, so the first request wins until it is cleared.
void RequestStop(int signal) noexcept {
  int none = 0;
  stopSignal.compare_exchange_strong(none, signal);
}

int StopSignal() noexcept { return stopSignal.load(); }

void ClearStopRequest() noexcept { stopSignal.store(0); }

void StopAtCommandBoundary() {
  const int signal = stopSignal.load();
  if (signal == 0 || cleanupDepth > 0 || std::uncaught_exceptions() > 0) return;
  throw RunStopped{signal};
}

CleanupCommands::CleanupCommands() noexcept { ++cleanupDepth; }

CleanupCommands::~CleanupCommands() { --cleanupDepth; }

}  // namespace Common
