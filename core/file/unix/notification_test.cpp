#include "core/file/unix/notification.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/file/unix/posixsp.h"
#include "core/testing/posix_helpers.h"

namespace {

using namespace std::chrono_literals;
using Notification::Detail::LookCount;
using Notification::Detail::WaitForLooks;

// Counts its calls and remembers the path of each changed directory; an action may run
// inside the call with the directory it was given.
class Recorder final : public notification_callback {
 public:
  static Recorder* Make() { return new Recorder; }
  void Invoke(i_dir* changed) override {
    if (action) action(changed);
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.push_back(static_cast<posix_dir*>(changed)->NativePath());
    cv_.notify_all();
  }
  // Waits until there were more than n calls; false after the bounded time.
  bool WaitForCalls(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return paths_.size() > n; });
  }
  std::size_t Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_.size();
  }
  std::string LastPath() {
    std::lock_guard<std::mutex> lock(mutex_);
    return paths_.empty() ? "" : paths_.back();
  }
  std::function<void(i_dir*)> action;
  static inline std::atomic<int> alive{0};

 private:
  Recorder() { ++alive; }
  ~Recorder() override { --alive; }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> paths_;
};

// Holds a reference of the callback for the test and drops it at the end.
struct CallbackRef {
  Recorder* p = Recorder::Make();
  ~CallbackRef() { p->Release(); }
};

class Watcher : public testing::Test {
 protected:
  void SetUp() override {
    Notification::Detail::SetLookTimingForTest(5, 20);
    ASSERT_NO_FATAL_FAILURE(Common::Testing::MakeUniqueDir("watcher_test", root_));
    ASSERT_NO_FATAL_FAILURE(Common::Testing::MakeUniqueDir("watcher_clock", clock_));
  }
  void TearDown() override {
    Notification::Detail::SetLookTimingForTest(100, 1000);
    std::filesystem::remove_all(root_);
    std::filesystem::remove_all(clock_);
  }
  // Waits until a fresh change would get a modification time after the directory's one,
  // so that two changes never share a clock tick.
  void NextTick(const std::string& dir) {
    struct stat seen {};
    ASSERT_EQ(stat(dir.c_str(), &seen), 0);
    const std::string probe = clock_ + "/probe";
    for (int i = 0; i < 100000; ++i) {
      int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ASSERT_GE(fd, 0);
      struct stat now {};
      ASSERT_EQ(fstat(fd, &now), 0);
      close(fd);
      unlink(probe.c_str());
      if (now.st_mtim.tv_sec > seen.st_mtim.tv_sec ||
          (now.st_mtim.tv_sec == seen.st_mtim.tv_sec && now.st_mtim.tv_nsec > seen.st_mtim.tv_nsec))
        return;
      std::this_thread::yield();
    }
    FAIL() << "the clock did not move";
  }
  // Registers and waits for the first look, which only records the time.
  void Register(posix_dir& dir, Recorder* callback) {
    const std::uint64_t before = LookCount();
    dir.EnableNotification(callback);
    ASSERT_FALSE(dir.HasPendingError());
    ASSERT_TRUE(WaitForLooks(before, 5s));
  }
  std::string Path(const std::string& name) const { return root_ + "/" + name; }

  std::string root_, clock_;
};

TEST(WatcherTiming, LookIntervalFollowsArmedCount) {
  struct Case {
    std::uint32_t count, ms;
  };
  for (const Case& c : {Case{1, 1000}, Case{3, 333}, Case{10, 100}, Case{20, 100}}) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(Notification::Detail::LookInterval(c.count), c.ms);
  }
}

TEST_F(Watcher, ReportsCreationChangeAndRemovalAfterRearm) {
  CallbackRef callback;
  posix_dir dir(root_);
  ASSERT_NO_FATAL_FAILURE(Register(dir, callback.p));
  EXPECT_TRUE(Notification::Detail::WatcherRunning());

  struct Step {
    const char* what;
    std::function<int()> change;
  };
  const std::string a = Path("a"), b = Path("b");
  const std::vector<Step> steps = {
      {"creation", [&] { return mknod(a.c_str(), S_IFREG | 0600, 0); }},
      {"rename", [&] { return rename(a.c_str(), b.c_str()); }},
      {"removal", [&] { return unlink(b.c_str()); }},
  };
  std::size_t calls = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_NO_FATAL_FAILURE(NextTick(root_));
    ASSERT_EQ(step.change(), 0);
    ASSERT_TRUE(callback.p->WaitForCalls(calls));
    ++calls;
    EXPECT_EQ(callback.p->LastPath(), root_);
    // Disarmed after the call: a further change is held back until the rearm.
    ASSERT_NO_FATAL_FAILURE(NextTick(root_));
    const std::string extra = Path(std::string("extra-") + step.what);
    ASSERT_EQ(mknod(extra.c_str(), S_IFREG | 0600, 0), 0);
    EXPECT_EQ(callback.p->Calls(), calls);
    dir.RearmNotification();
    ASSERT_TRUE(callback.p->WaitForCalls(calls));
    ++calls;
    dir.RearmNotification();
    ASSERT_TRUE(WaitForLooks(LookCount(), 5s));
  }
  dir.EnableNotification(nullptr);
}

TEST_F(Watcher, FirstLookOnlyRecordsTheTime) {
  CallbackRef callback;
  posix_dir dir(root_);
  // The first look finds a time other than the "never seen" one and only records it;
  // the next change after it is reported.
  ASSERT_NO_FATAL_FAILURE(Register(dir, callback.p));
  ASSERT_TRUE(WaitForLooks(LookCount(), 5s));
  EXPECT_EQ(callback.p->Calls(), 0u);
  ASSERT_NO_FATAL_FAILURE(NextTick(root_));
  ASSERT_EQ(mkdir(Path("x").c_str(), 0700), 0);
  EXPECT_TRUE(callback.p->WaitForCalls(0));
  dir.EnableNotification(nullptr);
}

TEST_F(Watcher, SecondCallbackReplacesFirstAndRearms) {
  CallbackRef first, second;
  posix_dir dir(root_);
  ASSERT_NO_FATAL_FAILURE(Register(dir, first.p));
  ASSERT_NO_FATAL_FAILURE(NextTick(root_));
  ASSERT_EQ(mkdir(Path("one").c_str(), 0700), 0);
  ASSERT_TRUE(first.p->WaitForCalls(0));
  // The replacement also arms the entry again.
  dir.EnableNotification(second.p);
  ASSERT_TRUE(WaitForLooks(LookCount(), 5s));
  ASSERT_NO_FATAL_FAILURE(NextTick(root_));
  ASSERT_EQ(mkdir(Path("two").c_str(), 0700), 0);
  ASSERT_TRUE(second.p->WaitForCalls(0));
  EXPECT_EQ(first.p->Calls(), 1u);
  dir.EnableNotification(nullptr);
}

TEST_F(Watcher, CancelInsideCallbackKeepsRegistration) {
  const int aliveBefore = Recorder::alive;
  {
    CallbackRef callback;
    // The callback cancels through the directory it is given: only that directory's
    // share goes, the registering directory stays registered.
    callback.p->action = [](i_dir* changed) { changed->EnableNotification(nullptr); };
    auto dir = std::make_unique<posix_dir>(root_);
    ASSERT_NO_FATAL_FAILURE(Register(*dir, callback.p));
    ASSERT_NO_FATAL_FAILURE(NextTick(root_));
    ASSERT_EQ(mkdir(Path("a").c_str(), 0700), 0);
    ASSERT_TRUE(callback.p->WaitForCalls(0));
    dir->RearmNotification();
    ASSERT_NO_FATAL_FAILURE(NextTick(root_));
    ASSERT_EQ(rmdir(Path("a").c_str()), 0);
    ASSERT_TRUE(callback.p->WaitForCalls(1));
    // Deleting the directory cancels its registration and drops the callback's reference.
    dir.reset();
  }
  // The watcher thread drops the reference it held for the call once that call has returned,
  // which may be just after the test saw the call.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Recorder::alive != aliveBefore && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(Recorder::alive, aliveBefore);
}

TEST_F(Watcher, RemovedDirectoryIsReportedOnce) {
  CallbackRef callback;
  const std::string gone = Path("gone");
  ASSERT_EQ(mkdir(gone.c_str(), 0700), 0);
  posix_dir dir(gone);
  ASSERT_NO_FATAL_FAILURE(Register(dir, callback.p));
  ASSERT_EQ(rmdir(gone.c_str()), 0);
  ASSERT_TRUE(callback.p->WaitForCalls(0));
  dir.RearmNotification();
  // Still missing: looks go on, no further call.
  std::uint64_t looks = LookCount();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(WaitForLooks(looks + i, 5s));
  EXPECT_EQ(callback.p->Calls(), 1u);
  dir.EnableNotification(nullptr);
}

// A process that watched a directory ends through its exit handler without hanging, also
// when a directory is still armed (the handler reports that and still stops).
TEST(WatcherExit, ProcessEndsWithoutHang) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    EXPECT_EXIT(
        {
          alarm(20);
          Notification::Detail::SetLookTimingForTest(5, 20);
          std::string root = "/tmp/watcher_exit.XXXXXX";
          if (mkdtemp(root.data()) == nullptr) _exit(3);
          auto* dir = new posix_dir(root);
          CallbackRef callback;
          dir->EnableNotification(callback.p);
          if (!WaitForLooks(0, 5s)) _exit(4);
          rmdir(root.c_str());
          if (!callback.p->WaitForCalls(0)) _exit(5);
          if (cancel) {
            delete dir;
          } else {
            dir->RearmNotification();
          }
          std::exit(0);
        },
        testing::ExitedWithCode(0), cancel ? "" : "CurrentNotification == 0.*NotificationCount == 0");
  }
}

}  // namespace
