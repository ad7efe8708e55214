#pragma once
// The watcher behind posix_dir::EnableNotification: one process-wide thread that looks at
// the armed directories one at a time with stat(2), about once a second each while at
// most ten are armed and never more often than every 100 ms, and calls a directory's
// callback when its modification time changes. It is stopped by an exit handler.

#include <chrono>
#include <cstdint>

// The exit handler: stops and joins the watcher thread. No directory may still be armed.
void StopNotificationWatcher();

namespace Notification::Detail {
// Milliseconds between two looks with count armed directories:
// max(minimum, period / count), by default 100 and 1000.
std::uint32_t LookInterval(std::uint32_t count) noexcept;
// Test seam: the minimum and the period of LookInterval.
void SetLookTimingForTest(std::uint32_t minimumMs, std::uint32_t periodMs) noexcept;
// The number of looks made so far.
std::uint64_t LookCount() noexcept;
// Waits until more than `after` looks were made; false when the time ran out.
bool WaitForLooks(std::uint64_t after, std::chrono::milliseconds timeout) noexcept;
// Whether the watcher thread runs.
bool WatcherRunning() noexcept;
}  // namespace Notification::Detail
