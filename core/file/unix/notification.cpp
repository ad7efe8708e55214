// The directory notification watcher.
#include "core/file/unix/notification.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>

#include "core/common/assert.h"
#include "core/common/messages.h"
#include "core/file/unix/posixsp.h"

// One registered directory. All fields are guarded by the watcher mutex.
struct watch_entry {
  std::string path;  // a copy of the registering directory's path
  notification_callback* callback = nullptr;  // holds one reference
  // Seconds 0 with nanoseconds -1 is the state the watcher reads as never looked at: its first
  // stat only records the time and calls nothing.
  std::int64_t lastSeconds = 0;
  std::int64_t lastNanoseconds = -1;  // -1 never seen, -2 the last stat failed
  // True while the entry is in the ring that g_current points into; Arm and Disarm keep this flag
  // and g_count in step.
  bool armed = false;
  int references = 1;  // the registering directory plus each temporary one
  // Links of the circular ring; both null while the entry is disarmed.
  watch_entry* next = nullptr;
  watch_entry* previous = nullptr;
};

// Lets this file reach a posix_dir's notification_ field, so the watcher can give a temporary
// directory a share of an existing entry.
struct NotificationAccess {
  static watch_entry*& Entry(posix_dir& dir) noexcept { return dir.notification_; }
};

namespace {

constexpr Common::SourceFile kSource{"core/file/unix/posixsp", 0x3d9ea26f1bfdee7eULL};
constexpr const char* kAssertFile = "core/file/unix/posixsp";

pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_wake = PTHREAD_COND_INITIALIZER;
// The entry the watcher looks at next; null when nothing is armed, and the watcher then sleeps on
// g_wake without a timeout.
watch_entry* g_current = nullptr;  // CurrentNotification
std::uint32_t g_count = 0;         // NotificationCount
pthread_t g_thread{};
bool g_threadRunning = false;
bool g_stop = false;

// Atomic because LookInterval reads the timing without the mutex while the test seam may change
// it.
std::atomic<std::uint32_t> g_minimumMs{100};
std::atomic<std::uint32_t> g_periodMs{1000};
std::uint64_t g_looks = 0;  // under g_mutex
// Broadcast after every stat, so WaitForLooks can count looks.
pthread_cond_t g_looked = PTHREAD_COND_INITIALIZER;

// Registers the exit handler during static initialisation; the comma expression only gives the
// registration a value to hold.
[[maybe_unused]] const int g_exitHandler = (std::atexit(StopNotificationWatcher), 0);

class Lock {
 public:
  Lock() { pthread_mutex_lock(&g_mutex); }
  ~Lock() { pthread_mutex_unlock(&g_mutex); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
};

// Inserts the entry as g_current->next. Walking previous links, the watcher reaches it after every
// other armed entry: with ring A, B and cursor A, arming C gives the order A, B, C. Arming the
// first entry signals the sleeping watcher. Arming an armed entry does nothing.
void Arm(watch_entry* entry) {
  if (entry->armed) return;
  ++g_count;
  entry->armed = true;
  if (g_current == nullptr) {
    entry->next = entry->previous = entry;
    g_current = entry;
    pthread_cond_signal(&g_wake);
  } else {
    entry->previous = g_current;
    entry->next = g_current->next;
    g_current->next->previous = entry;
    g_current->next = entry;
  }
}

void Disarm(watch_entry* entry) {
  if (!entry->armed) return;
  --g_count;
  entry->armed = false;
  if (entry->next == entry) {
    g_current = nullptr;
  } else {
    // Moves the cursor back to the entry the watcher would have visited next, so the walk goes on
    // from there.
    if (entry == g_current) g_current = entry->previous;
    entry->previous->next = entry->next;
    entry->next->previous = entry->previous;
  }
  entry->next = entry->previous = nullptr;
}

// Drops one reference of the entry; at zero it is disarmed and freed, and its callback is
// handed back for release outside the mutex.
notification_callback* DropEntry(watch_entry* entry) {
  if (--entry->references > 0) return nullptr;
  Disarm(entry);
  notification_callback* callback = entry->callback;
  delete entry;
  return callback;
}

timespec DeadlineAfter(std::uint32_t ms) {
  timeval now {};
  gettimeofday(&now, nullptr);
  // The deadline is absolute wall-clock time in whole milliseconds: 10.999500 s plus 100 ms gives
  // 11099 ms, which becomes {11, 99000000}.
  const std::uint64_t at = static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_usec) / 1000 + ms;
  return timespec{static_cast<time_t>(at / 1000), static_cast<long>(at % 1000) * 1000000};
}

void* NotificationWatcher(void*) {
  pthread_mutex_lock(&g_mutex);
  while (!g_stop) {
    if (g_current == nullptr) {
      pthread_cond_wait(&g_wake, &g_mutex);
      continue;
    }
    watch_entry* entry = g_current;
    // Advances the cursor before the look, so a Disarm of this entry during the callback leaves
    // the ring consistent.
    g_current = entry->previous;
    struct stat st {};
    std::int64_t seconds = 0, nanoseconds = -2;
    // A failed stat gives (0, -2). A vanished directory is therefore one change, and it then stays
    // equal on every later look.
    if (::stat(entry->path.c_str(), &st) == 0) seconds = st.st_mtim.tv_sec, nanoseconds = st.st_mtim.tv_nsec;
    ++g_looks;
    pthread_cond_broadcast(&g_looked);
    if (seconds == entry->lastSeconds && nanoseconds == entry->lastNanoseconds) {
      // unchanged
    } else if (entry->lastSeconds == 0 && entry->lastNanoseconds == -1) {
      entry->lastSeconds = seconds, entry->lastNanoseconds = nanoseconds;
    } else {
      entry->lastSeconds = seconds, entry->lastNanoseconds = nanoseconds;
      // Reported entries are disarmed; the owner must call RearmNotification to hear of the next
      // change.
      Disarm(entry);
      // The callback sees a directory of its own that shares the entry.
      posix_dir* changed = new (std::nothrow) posix_dir(entry->path);
      if (changed != nullptr) {
        NotificationAccess::Entry(*changed) = entry;
        // The extra reference keeps the entry alive if the registering directory cancels during
        // the call. When this allocation fails, the callback is skipped and the entry stays
        // disarmed.
        ++entry->references;
      }
      notification_callback* callback = entry->callback;
      // The added reference keeps the callback alive while EnableNotification replaces or drops it
      // outside the mutex.
      callback->AddRef();
      // The callback runs unlocked, so it can call EnableNotification or RearmNotification, which
      // take the mutex.
      pthread_mutex_unlock(&g_mutex);
      if (changed != nullptr) callback->Invoke(changed);
      callback->Release();
      delete changed;
      pthread_mutex_lock(&g_mutex);
      if (g_stop) break;
      // With nothing left armed, the loop goes back to the untimed wait.
      if (g_current == nullptr) continue;
    }
    // With the defaults and 3 armed entries this waits 333 ms; an Arm of a first entry or a stop
    // signals g_wake and ends the wait early.
    const timespec deadline = DeadlineAfter(Notification::Detail::LookInterval(g_count));
    pthread_cond_timedwait(&g_wake, &g_mutex, &deadline);
  }
  pthread_mutex_unlock(&g_mutex);
  return nullptr;
}

}  // namespace

// Three cases: a callback with an existing entry replaces its callback and rearms it; a callback
// with no entry creates one, starting the thread on first use; a null callback drops this
// directory's share.
void posix_dir::EnableNotification(notification_callback* callback) {
  notification_callback* toRelease = nullptr;
  {
    Lock lock;
    if (callback != nullptr && notification_ != nullptr) {
      callback->AddRef();
      toRelease = notification_->callback;
      notification_->callback = callback;
      Arm(notification_);
    } else if (callback != nullptr) {
      if (!g_threadRunning) {
        if (pthread_create(&g_thread, nullptr, NotificationWatcher, nullptr) != 0) {
          SetPendingError(Common::Error(Common::kErrorFileOpen, Common::MessageId::FileOpenError,
                                        kSource.At("EnableNotification", 1220)));
          return;
        }
        g_threadRunning = true;
      }
      // Both allocation failures become a pending out-of-memory error instead of an exception, and
      // nothing is registered.
      watch_entry* entry = new (std::nothrow) watch_entry;
      if (entry != nullptr) {
        try {
          entry->path = path_;
        } catch (const std::bad_alloc&) {
          delete entry;
          entry = nullptr;
        }
      }
      if (entry == nullptr) {
        SetPendingError(Common::Detail::OutOfMemoryError());
        return;
      }
      callback->AddRef();
      entry->callback = callback;
      notification_ = entry;
      Arm(entry);
    } else if (notification_ != nullptr) {
      toRelease = DropEntry(notification_);
      notification_ = nullptr;
    }
  }
  // Release, which may destroy the callback, runs after the mutex is released.
  if (toRelease != nullptr) toRelease->Release();
  SetPendingError(Common::SuccessError());
}

void posix_dir::RearmNotification() {
  Lock lock;
  if (notification_ != nullptr) Arm(notification_);
}

void StopNotificationWatcher() {
  pthread_t thread;
  {
    Lock lock;
    if (!g_threadRunning) return;
    if (!(g_current == nullptr)) Common::OnAssertionFailed("CurrentNotification == 0", kAssertFile, 209);
    if (!(g_count == 0)) Common::OnAssertionFailed("NotificationCount == 0", kAssertFile, 210);
    g_stop = true;
    thread = g_thread;
    g_threadRunning = false;
    pthread_cond_signal(&g_wake);
  }
  // Joins outside the lock, because the watcher needs the mutex to leave its loop.
  const int res = pthread_join(thread, nullptr);
  if (res != 0) Common::OnAssertionFailed("!res", kAssertFile, 220);
}

namespace Notification::Detail {

std::uint32_t LookInterval(std::uint32_t count) noexcept {
  const std::uint32_t minimum = g_minimumMs.load();
  const std::uint32_t period = g_periodMs.load();
  // For count 3 this is max(100, 333) = 333; for 20 it is max(100, 50) = 100.
  return count == 0 ? period : std::max(minimum, period / count);
}

void SetLookTimingForTest(std::uint32_t minimumMs, std::uint32_t periodMs) noexcept {
  g_minimumMs.store(minimumMs);
  g_periodMs.store(periodMs);
}

std::uint64_t LookCount() noexcept {
  Lock lock;
  return g_looks;
}

bool WaitForLooks(std::uint64_t after, std::chrono::milliseconds timeout) noexcept {
  Lock lock;
  const timespec deadline = DeadlineAfter(static_cast<std::uint32_t>(timeout.count()));
  // The loop absorbs spurious wakeups; on timeout, the final count decides the result.
  while (g_looks <= after)
    if (pthread_cond_timedwait(&g_looked, &g_mutex, &deadline) != 0) return g_looks > after;
  return true;
}

bool WatcherRunning() noexcept {
  Lock lock;
  return g_threadRunning;
}

}  // namespace Notification::Detail
