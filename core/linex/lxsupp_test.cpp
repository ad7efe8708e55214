#include "core/linex/lxsupp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/posix_helpers.h"
#include "core/testing/process_state.h"

namespace {

using namespace std::chrono_literals;
using Common::Testing::InChild;
// The record lock another process sees on the range: F_UNLCK when the range is free.
constexpr auto& SeenByOther = Common::Testing::LockSeenByOther;

int Lock(int fd, short type, off_t start, off_t length, bool wait = false) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return LinuxExRangeLock(fd, wait ? F_SETLKW : F_SETLK, &fl);
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Polls a condition for up to two seconds.
bool Eventually(const std::function<bool()>& condition) {
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

class LockEmulation : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Common::Testing::MakeUniqueDir("lxsupp_test", dir_));
    path_ = dir_ + "/file";
    int fd = open(path_.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    close(fd);
  }
  void TearDown() override {
    for (int fd : open_) LinuxExClose(fd);
    LinuxEx::Detail::SetFileSystemTypeHook(nullptr);
    std::filesystem::remove_all(dir_);
  }
  int Get(int flags = O_RDONLY, const std::string& path = "") {
    int fd = GetDescriptor((path.empty() ? path_ : path).c_str(), flags, 0644);
    EXPECT_GE(fd, 0) << strerror(errno);
    if (fd >= 0) open_.push_back(fd);
    return fd;
  }
  int Give(int fd) {
    std::erase(open_, fd);
    return LinuxExClose(fd);
  }

  std::string dir_, path_;
  std::vector<int> open_;
};

TEST_F(LockEmulation, DescriptorsKeepSeparateLocksAndClosingOneKeepsTheOthers) {
  int a = Get(), b = Get(), c = Get(O_RDWR);
  EXPECT_EQ(LinuxEx::Detail::LockKindOf(a), std::string("posix"));
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 100), 0);
  EXPECT_EQ(Lock(b, F_RDLCK, 0, 100), 0);
  // Within the process the emulation refuses what the system would allow.
  errno = 0;
  EXPECT_EQ(Lock(c, F_WRLCK, 0, 100), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(Lock(c, F_WRLCK, 100, 10), 0);
  EXPECT_EQ(SeenByOther(path_, 0, 100), F_RDLCK);
  EXPECT_EQ(SeenByOther(path_, 100, 10), F_WRLCK);

  // Giving a back parks it: a close would drop b's record lock.
  EXPECT_EQ(Give(a), 0);
  EXPECT_TRUE(IsOpen(a));
  EXPECT_EQ(LinuxEx::Detail::ParkedCount(b), 1);
  EXPECT_EQ(SeenByOther(path_, 0, 100), F_RDLCK);

  // A read-only opening of the file gets the parked descriptor back, at position 0.
  ASSERT_EQ(lseek(a, 5, SEEK_SET), 5);
  int again = Get();
  EXPECT_EQ(again, a);
  EXPECT_EQ(lseek(again, 0, SEEK_CUR), 0);
  EXPECT_EQ(LinuxEx::Detail::ParkedCount(b), 0);

  // Giving all back closes every descriptor and drops every lock.
  EXPECT_EQ(Give(again), 0);
  EXPECT_EQ(Give(c), 0);
  EXPECT_TRUE(IsOpen(again));
  EXPECT_TRUE(IsOpen(c));
  EXPECT_EQ(Give(b), 0);
  EXPECT_FALSE(IsOpen(b));
  EXPECT_FALSE(IsOpen(a));
  EXPECT_FALSE(IsOpen(c));
  EXPECT_EQ(SeenByOther(path_, 0, 0), F_UNLCK);
}

TEST_F(LockEmulation, RepeatedSharedLocksCountAndNoUpgrade) {
  int a = Get(O_RDWR), b = Get(O_RDWR);
  EXPECT_EQ(Lock(a, F_RDLCK, 10, 10), 0);
  EXPECT_EQ(Lock(a, F_RDLCK, 10, 10), 0);
  errno = 0;
  EXPECT_EQ(Lock(a, F_WRLCK, 10, 10), -1);  // its own shared lock is in the way
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(Lock(a, F_UNLCK, 10, 10), 0);
  EXPECT_EQ(SeenByOther(path_, 10, 10), F_RDLCK);
  EXPECT_EQ(Lock(a, F_UNLCK, 10, 10), 0);
  EXPECT_EQ(SeenByOther(path_, 10, 10), F_UNLCK);

  // An exclusive range cannot be taken twice, not even by its owner.
  EXPECT_EQ(Lock(a, F_WRLCK, 0, 5), 0);
  EXPECT_EQ(Lock(a, F_WRLCK, 0, 5), -1);
  EXPECT_EQ(Lock(b, F_RDLCK, 4, 1), -1);

  // Unlocking needs exactly the locked range and its owner.
  struct Case {
    int fd;
    off_t start, length;
  };
  for (const Case& c : {Case{a, 0, 4}, Case{a, 1, 4}, Case{b, 0, 5}, Case{a, 0, 6}}) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.length));
    errno = 0;
    EXPECT_EQ(Lock(c.fd, F_UNLCK, c.start, c.length), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(SeenByOther(path_, 0, 5), F_WRLCK);
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 5), 0);
}

TEST_F(LockEmulation, UnlockKeepsWhatOtherRegionsCoverAtSystemLevel) {
  int a = Get(), b = Get(), c = Get(), d = Get(O_RDWR);
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 100), 0);
  EXPECT_EQ(Lock(b, F_RDLCK, 50, 100), 0);
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 100), 0);
  EXPECT_EQ(SeenByOther(path_, 0, 50), F_UNLCK);
  EXPECT_EQ(SeenByOther(path_, 50, 100), F_RDLCK);
  EXPECT_EQ(Lock(b, F_UNLCK, 50, 100), 0);

  // A region that begins well before the range still counts, whatever lies between:
  // a [0,100), b [10,55), c [50,60).
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 100), 0);
  EXPECT_EQ(Lock(b, F_RDLCK, 10, 45), 0);
  EXPECT_EQ(Lock(c, F_RDLCK, 50, 10), 0);
  EXPECT_EQ(Lock(c, F_UNLCK, 50, 10), 0);
  EXPECT_EQ(SeenByOther(path_, 55, 5), F_RDLCK);
  EXPECT_EQ(Lock(b, F_UNLCK, 10, 45), 0);
  EXPECT_EQ(SeenByOther(path_, 10, 90), F_RDLCK);
  // ...and conflicts: a [0,100) and c [10,20) held, an exclusive [50,60) must wait.
  EXPECT_EQ(Lock(c, F_RDLCK, 10, 10), 0);
  errno = 0;
  EXPECT_EQ(Lock(d, F_WRLCK, 50, 10), -1);
  EXPECT_EQ(errno, EAGAIN);
  // Strictly inside: both sides are released, the middle stays.
  EXPECT_EQ(Lock(c, F_UNLCK, 10, 10), 0);
  EXPECT_EQ(Lock(c, F_RDLCK, 40, 20), 0);
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 100), 0);
  EXPECT_EQ(SeenByOther(path_, 0, 40), F_UNLCK);
  EXPECT_EQ(SeenByOther(path_, 40, 20), F_RDLCK);
  EXPECT_EQ(SeenByOther(path_, 60, 0), F_UNLCK);
}

TEST_F(LockEmulation, LengthZeroReachesToTheEnd) {
  int a = Get(O_RDWR), b = Get(O_RDWR);
  EXPECT_EQ(Lock(a, F_WRLCK, 0, 0), 0);
  EXPECT_EQ(SeenByOther(path_, 1000000000000LL, 1), F_WRLCK);
  EXPECT_EQ(Lock(b, F_RDLCK, 1LL << 50, 10), -1);
  EXPECT_EQ(Lock(a, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(SeenByOther(path_, 0, 0), F_UNLCK);
  EXPECT_EQ(Lock(b, F_RDLCK, 20, 0), 0);
  EXPECT_EQ(SeenByOther(path_, 20, 0), F_RDLCK);
  EXPECT_EQ(SeenByOther(path_, 0, 20), F_UNLCK);
}

TEST_F(LockEmulation, RefusedArguments) {
  int a = Get();
  struct Case {
    const char* what;
    int fd, command;
    short whence;
    off_t start, length;
    int error;
  };
  const Case cases[] = {
      {"whence", a, F_SETLK, SEEK_CUR, 0, 1, EOPNOTSUPP},
      {"command", a, F_GETLK, SEEK_SET, 0, 1, EOPNOTSUPP},
      {"start", a, F_SETLK, SEEK_SET, -1, 1, EINVAL},
      {"length", a, F_SETLK, SEEK_SET, 0, -5, EINVAL},
      {"end", a, F_SETLK, SEEK_SET, LLONG_MAX, 0, EINVAL},
      {"overflow", a, F_SETLK, SEEK_SET, LLONG_MAX - 5, 10, EINVAL},
      {"unknown fd", 0, F_SETLK, SEEK_SET, 0, 1, EBADF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    struct flock fl {};
    fl.l_type = F_RDLCK;
    fl.l_whence = c.whence;
    fl.l_start = c.start;
    fl.l_len = c.length;
    errno = 0;
    EXPECT_EQ(LinuxExRangeLock(c.fd, c.command, &fl), -1);
    EXPECT_EQ(errno, c.error);
  }
  errno = 0;
  EXPECT_EQ(LinuxExRangeLock(a, F_SETLK, nullptr), -1);
  EXPECT_EQ(errno, EFAULT);
}

// A thread that asks for a lock with waiting and reports when it holds it.
class Waiter {
 public:
  Waiter(int fd, short type, off_t start, off_t length, std::atomic<int>& order)
      : thread_([=, this, &order] {
          result_ = Lock(fd, type, start, length, true);
          std::lock_guard<std::mutex> lock(mutex_);
          rank_ = ++order;
          cv_.notify_all();
        }) {}
  ~Waiter() { thread_.join(); }
  // The order in which it was granted (1 = first), or 0 when not granted within the time.
  int GrantedWithin(std::chrono::milliseconds time) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, time, [this] { return rank_ != 0; });
    return rank_;
  }
  int Result() const { return result_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int rank_ = 0;
  int result_ = -1;
  std::thread thread_;
};

TEST_F(LockEmulation, WaitersAreGrantedInOrderAndEveryCompatibleOneProceeds) {
  int holder = Get(O_RDWR), s1 = Get(), e1 = Get(O_RDWR), s2 = Get();
  std::atomic<int> order{0};
  ASSERT_EQ(Lock(holder, F_WRLCK, 0, 10), 0);
  auto queued = [&](int n) { return Eventually([&] { return LinuxEx::Detail::WaiterCount(holder) == n; }); };

  // Queue: shared, exclusive, shared.
  Waiter first(s1, F_RDLCK, 0, 10, order);
  ASSERT_TRUE(queued(1));
  Waiter exclusive(e1, F_WRLCK, 0, 10, order);
  ASSERT_TRUE(queued(2));
  Waiter second(s2, F_RDLCK, 5, 10, order);
  ASSERT_TRUE(queued(3));

  // Releasing the holder grants both shared waiters; the exclusive one keeps waiting.
  ASSERT_EQ(Lock(holder, F_UNLCK, 0, 10), 0);
  EXPECT_EQ(first.GrantedWithin(5s) + second.GrantedWithin(5s), 3);  // ranks 1 and 2
  EXPECT_EQ(first.Result(), 0);
  EXPECT_EQ(second.Result(), 0);
  EXPECT_EQ(LinuxEx::Detail::WaiterCount(holder), 1);
  EXPECT_EQ(SeenByOther(path_, 0, 15), F_RDLCK);

  // It is granted once both shared regions are gone, not before.
  ASSERT_EQ(Lock(s1, F_UNLCK, 0, 10), 0);
  EXPECT_EQ(exclusive.GrantedWithin(20ms), 0);
  ASSERT_EQ(Lock(s2, F_UNLCK, 5, 10), 0);
  EXPECT_EQ(exclusive.GrantedWithin(5s), 3);
  EXPECT_EQ(exclusive.Result(), 0);
  EXPECT_EQ(SeenByOther(path_, 0, 10), F_WRLCK);
  EXPECT_EQ(Lock(e1, F_UNLCK, 0, 10), 0);
}

TEST_F(LockEmulation, ExclusiveWaitersGoOneAfterAnotherAndAnOwnerMayWaitOnItself) {
  int holder = Get(O_RDWR), e1 = Get(O_RDWR), e2 = Get(O_RDWR);
  std::atomic<int> order{0};
  ASSERT_EQ(Lock(holder, F_RDLCK, 0, 10), 0);
  {
    Waiter w1(e1, F_WRLCK, 0, 10, order);
    ASSERT_TRUE(Eventually([&] { return LinuxEx::Detail::WaiterCount(holder) == 1; }));
    Waiter w2(e2, F_WRLCK, 0, 10, order);
    ASSERT_TRUE(Eventually([&] { return LinuxEx::Detail::WaiterCount(holder) == 2; }));
    // The holder itself asks for more: an upgrade waits like anybody's request.
    Waiter self(holder, F_WRLCK, 0, 10, order);
    ASSERT_TRUE(Eventually([&] { return LinuxEx::Detail::WaiterCount(holder) == 3; }));
    ASSERT_EQ(Lock(holder, F_UNLCK, 0, 10), 0);
    EXPECT_EQ(w1.GrantedWithin(5s), 1);
    EXPECT_EQ(w2.GrantedWithin(20ms), 0);
    ASSERT_EQ(Lock(e1, F_UNLCK, 0, 10), 0);
    EXPECT_EQ(w2.GrantedWithin(5s), 2);
    ASSERT_EQ(Lock(e2, F_UNLCK, 0, 10), 0);
    EXPECT_EQ(self.GrantedWithin(5s), 3);
  }
  EXPECT_EQ(SeenByOther(path_, 0, 10), F_WRLCK);
  // Giving the descriptor back releases its lock, however it was taken.
  EXPECT_EQ(Give(holder), 0);
  EXPECT_EQ(SeenByOther(path_, 0, 10), F_UNLCK);
}

TEST_F(LockEmulation, ThreadsWaitingOnOverlappingRangesNeverShareAnExclusiveByte) {
  // Each thread holds at most one range at a time, so nobody can wait on a cycle; the
  // counters show whether an exclusive holder ever met another holder of the same byte.
  constexpr int kThreads = 6, kRounds = 300, kBytes = 24;
  std::atomic<int> readers[kBytes] = {}, writers[kBytes] = {};
  std::atomic<int> violations{0};
  std::vector<int> fds;
  for (int i = 0; i < kThreads; ++i) fds.push_back(Get(O_RDWR));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      unsigned seed = 17u * (t + 1);
      for (int round = 0; round < kRounds; ++round) {
        seed = seed * 1103515245u + 12345u;
        const int start = static_cast<int>((seed >> 8) % 16), length = 1 + static_cast<int>((seed >> 16) % 8);
        const bool exclusive = (seed >> 24) % 3 == 0;
        if (Lock(fds[t], exclusive ? F_WRLCK : F_RDLCK, start, length, true) != 0) {
          ++violations;
          continue;
        }
        for (int b = start; b < start + length; ++b) {
          if (exclusive) {
            if (writers[b]++ != 0 || readers[b] != 0) ++violations;
          } else {
            ++readers[b];
            if (writers[b] != 0) ++violations;
          }
        }
        std::this_thread::yield();
        for (int b = start; b < start + length; ++b) (exclusive ? writers[b] : readers[b])--;
        if (Lock(fds[t], F_UNLCK, start, length) != 0) ++violations;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(LinuxEx::Detail::WaiterCount(fds[0]), 0);
  EXPECT_EQ(SeenByOther(path_, 0, 0), F_UNLCK);
}

TEST_F(LockEmulation, ALockHeldByAnotherProcess) {
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  if (child == 0) {
    int fd = open(path_.c_str(), O_RDWR);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 10;
    char c = fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');

  int a = Get(O_RDWR), b = Get(O_RDWR);
  errno = 0;
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 10), -1);  // the system refuses: the region is dropped again
  EXPECT_EQ(errno, EAGAIN);
  std::atomic<int> order{0};
  {
    Waiter blocked(b, F_WRLCK, 5, 10, order);
    // While it waits in the system call it holds no mutex: other requests go on.
    EXPECT_EQ(blocked.GrantedWithin(20ms), 0);
    EXPECT_EQ(Lock(a, F_RDLCK, 50, 5), 0);
    (void)!write(release[1], "x", 1);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(blocked.GrantedWithin(5s), 1);
    EXPECT_EQ(blocked.Result(), 0);
  }
  EXPECT_EQ(Lock(b, F_UNLCK, 5, 10), 0);
  EXPECT_EQ(Lock(a, F_WRLCK, 0, 10), 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST_F(LockEmulation, GivingBackReleasesEveryRegionOfTheDescriptor) {
  int a = Get(O_RDWR), b = Get();
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 10), 0);
  EXPECT_EQ(Lock(a, F_RDLCK, 0, 10), 0);
  EXPECT_EQ(Lock(a, F_WRLCK, 20, 10), 0);
  EXPECT_EQ(Lock(b, F_RDLCK, 100, 10), 0);
  EXPECT_EQ(Give(a), 0);
  EXPECT_EQ(SeenByOther(path_, 0, 30), F_UNLCK);
  EXPECT_EQ(SeenByOther(path_, 100, 10), F_RDLCK);
  // The parked descriptor comes back without locks: b's range is all there is.
  int again = Get(O_RDWR);
  EXPECT_EQ(again, a);
  EXPECT_EQ(Lock(again, F_WRLCK, 0, 30), 0);
  EXPECT_EQ(Lock(again, F_WRLCK, 100, 10), -1);
}

TEST_F(LockEmulation, ANumberClosedBehindTheRegistryAndHandedOutAgainDropsTheOldEntry) {
  int a = Get(O_RDWR);
  EXPECT_EQ(Lock(a, F_WRLCK, 0, 10), 0);
  // Closed without giving it back: the kernel drops the record lock and reuses the number.
  std::erase(open_, a);
  ASSERT_EQ(close(a), 0);
  const std::string other = dir_ + "/other";
  ASSERT_EQ(std::filesystem::copy_file(path_, other), true);
  int reused = Get(O_RDONLY, other);
  ASSERT_EQ(reused, a);
  // The old file keeps no region and no count of the old descriptor.
  int b = Get(O_RDWR);
  EXPECT_EQ(Lock(b, F_WRLCK, 0, 10), 0);
  EXPECT_EQ(Give(b), 0);
  EXPECT_FALSE(IsOpen(b)) << "closed, not parked behind a region of the stale descriptor";
  EXPECT_EQ(Give(reused), 0);
  EXPECT_FALSE(IsOpen(reused));
}

TEST_F(LockEmulation, ParkedDescriptorsAreReusedOnlyForTheSameAccessAndNeverOnCreate) {
  int a = Get(), b = Get();
  ASSERT_EQ(Lock(b, F_RDLCK, 0, 1), 0);
  ASSERT_EQ(Give(a), 0);
  ASSERT_TRUE(IsOpen(a));
  int writer = Get(O_WRONLY);
  EXPECT_NE(writer, a);
  int created = Get(O_RDONLY | O_CREAT);
  EXPECT_NE(created, a);
  EXPECT_EQ(LinuxEx::Detail::ParkedCount(b), 1);
  int reader = Get(O_RDONLY);
  EXPECT_EQ(reader, a);

  // A descriptor whose file has no locks is closed at once; a second give-back fails.
  int lone = Get(O_RDONLY, dir_);
  ASSERT_EQ(Give(lone), 0);
  EXPECT_FALSE(IsOpen(lone));
  errno = 0;
  EXPECT_EQ(LinuxExClose(lone), -1);
  EXPECT_EQ(errno, EBADF);

  // After the last descriptor of a file is given back, its state is gone.
  for (int fd : std::vector<int>(open_)) Give(fd);
  int fresh = Get(O_RDWR);
  EXPECT_EQ(LinuxEx::Detail::ParkedCount(fresh), 0);
  EXPECT_EQ(Lock(fresh, F_WRLCK, 0, 0), 0);

  // A truncating opening never gets a parked descriptor: its truncation would be lost.
  int w = Get(O_WRONLY);
  ASSERT_EQ(Give(w), 0);
  ASSERT_TRUE(IsOpen(w));
  int truncating = Get(O_WRONLY | O_TRUNC);
  EXPECT_NE(truncating, w);
  struct stat st {};
  ASSERT_EQ(fstat(truncating, &st), 0);
  EXPECT_EQ(st.st_size, 0);

  // A file that cannot be opened: the open's errno.
  errno = 0;
  EXPECT_EQ(GetDescriptor((dir_ + "/missing").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

std::int64_t PretendCifs(const char*, std::int64_t) { return 0xFF534D42; }

TEST_F(LockEmulation, CifsFilesGetTheLockHandlingOfTheirShare) {
  LinuxEx::Detail::SetFileSystemTypeHook(PretendCifs);
  char share[] = "/tmp/.mnt_net_XXXXXX";
  ASSERT_NE(mkdtemp(share), nullptr);
  std::string inShare = std::string(share) + "/file";
  close(open(inShare.c_str(), O_RDWR | O_CREAT, 0644));

  int ranged = Get(O_RDWR, inShare);
  EXPECT_EQ(LinuxEx::Detail::LockKindOf(ranged), std::string("windows"));
  EXPECT_EQ(Lock(ranged, F_WRLCK, 10, 10), 0);
  EXPECT_EQ(SeenByOther(inShare, 10, 10), F_WRLCK);
  EXPECT_EQ(Lock(ranged, F_UNLCK, 10, 10), 0);
  EXPECT_EQ(SeenByOther(inShare, 10, 10), F_UNLCK);

  // Elsewhere the share takes only whole-file locks, through flock.
  int whole = Get(O_RDWR);
  EXPECT_EQ(LinuxEx::Detail::LockKindOf(whole), std::string("windows-noranges"));
  errno = 0;
  EXPECT_EQ(Lock(whole, F_WRLCK, 0, 10), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(Lock(whole, F_WRLCK, 0, 0), 0);
  auto flockBusy = [&] {
    return InChild([&] {
      int fd = open(path_.c_str(), O_RDONLY);
      return flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : 1;
    });
  };
  EXPECT_EQ(flockBusy(), 1);
  EXPECT_EQ(SeenByOther(path_, 0, 0), F_UNLCK);  // no record lock
  EXPECT_EQ(Lock(whole, F_UNLCK, 0, 0), 0);
  EXPECT_EQ(flockBusy(), 0);

  Give(ranged);
  std::filesystem::remove_all(share);
}

TEST_F(LockEmulation, TraceLinesGoToStandardError) {
  int a = Get(O_RDWR), b = Get(O_RDWR);
  ASSERT_EQ(Lock(a, F_WRLCK, 0, 10), 0);
  const Common::Testing::ScopedEnv level("LX_SUPP_LOG", "Full");
  // The level is read once per process: the child process reads it afresh.
  EXPECT_EXIT(
      {
        int x = GetDescriptor(path_.c_str(), O_RDWR, 0);
        int y = GetDescriptor(path_.c_str(), O_RDWR, 0);
        Lock(x, F_WRLCK, 0, 10);
        Lock(y, F_WRLCK, 5, 10);
        _exit(0);
      },
      testing::ExitedWithCode(0),
      "[0-9]+:\\[[0-9]+:[0-9]+\\] LinuxExRangeLock:called with fd = [0-9]+, name = .*/lxsupp_test.*"
      "DumpFlockStruct:calling fcntl for : LockType F_WRLCK, whence SEEK_SET, start 0, len 10\n.*"
      "LockRegion:Line = 472, Error = 11, name = .*/lxsupp_test");
  setenv("LX_SUPP_LOG", "", 1);
  EXPECT_EXIT(
      {
        int x = GetDescriptor(path_.c_str(), O_RDWR, 0);
        Lock(x, F_WRLCK, 0, 10);
        Lock(x, F_WRLCK, 0, 10);
        fprintf(stderr, "done");
        _exit(0);
      },
      testing::ExitedWithCode(0), "^done$");
  (void)b;
}

TEST(LockTrace, LevelFromTheEnvironmentValue) {
  struct Case {
    const char* value;
    int level;
  };
  for (const Case& c :
       {Case{nullptr, 0}, Case{"", 0}, Case{"F", 2}, Case{"full", 2}, Case{"1", 1}, Case{"errors", 1}}) {
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    EXPECT_EQ(LinuxEx::Detail::ParseTraceLevel(c.value), c.level);
  }
}

}  // namespace
