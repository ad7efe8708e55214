#include "core/linex/filelock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/testing/process_state.h"

namespace Common {
namespace {

// BRENVIK_SAFE_CLOSE is read once per process: every case runs in a re-executed child
// that inherits the variable as set here.
class SafeCloseModes : public ::testing::Test {
 protected:
  static void Set(const char* value) {
    if (value) setenv("BRENVIK_SAFE_CLOSE", value, 1);
    else unsetenv("BRENVIK_SAFE_CLOSE");
  }

  const Common::Testing::ScopedEnv mode_{"BRENVIK_SAFE_CLOSE"};
};

// A descriptor number that is certainly not open.
int BadDescriptor() {
  int fd = open("/dev/null", O_RDONLY);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(close(fd), 0);
  return fd;
}

// Closes a descriptor that is not open and reports what close answered.
[[noreturn]] void CloseBadAndReport() {
  int fd = BadDescriptor();
  errno = 0;
  int r = close(fd);
  std::fprintf(stderr, "mode=%d result=%d errno=%d\n", GetCloseMode(), r, errno);
  std::exit(0);
}

TEST(SafeCloseMode, ValuesSelectModes) {
  struct Case {
    const char* value;
    int mode;
  } cases[] = {{nullptr, kCloseAbort}, {"", kCloseIgnore},   {"ignore", kCloseIgnore},
               {"abort", kCloseAbort}, {"break", kCloseBreak}, {"abort,break", kCloseBreak},
               {"xabortx", kCloseAbort}, {"Abort", kCloseIgnore}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(ParseCloseMode(c.value), c.mode);
  }
}

TEST_F(SafeCloseModes, UnsetAbortsOnBadDescriptor) {
  Set(nullptr);
  EXPECT_EXIT(CloseBadAndReport(), ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(SafeCloseModes, AbortAbortsOnBadDescriptor) {
  Set("abort");
  EXPECT_EXIT(CloseBadAndReport(), ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(SafeCloseModes, BreakTrapsOnBadDescriptor) {
  // No debugger is attached, so the trap ends the process with SIGTRAP.
  Set("break");
  EXPECT_EXIT(CloseBadAndReport(), ::testing::KilledBySignal(SIGTRAP), "");
  Set("abort break");
  EXPECT_EXIT(CloseBadAndReport(), ::testing::KilledBySignal(SIGTRAP), "");
}

TEST_F(SafeCloseModes, OtherValuesReturnEbadf) {
  for (const char* value : {"", "ignore", "1"}) {
    SCOPED_TRACE(value);
    Set(value);
    EXPECT_EXIT(CloseBadAndReport(), ::testing::ExitedWithCode(0),
                "mode=0 result=-1 errno=" + std::to_string(EBADF) + "\n");
  }
}

TEST_F(SafeCloseModes, GoodCloseHasNoReaction) {
  Set(nullptr);
  auto closePipe = [] {
    int fds[2];
    if (pipe(fds) != 0) std::exit(2);
    int a = close(fds[0]);
    int b = close(fds[1]);
    std::fprintf(stderr, "closed %d %d\n", a, b);
    std::exit(0);
  };
  EXPECT_EXIT(closePipe(), ::testing::ExitedWithCode(0), "closed 0 0");
}

// fclose reacts to any failure: a stream whose data cannot be written.
TEST_F(SafeCloseModes, FailingFcloseReactsWhateverErrno) {
  auto fillDevFull = [] {
    FILE* f = std::fopen("/dev/full", "w");
    if (f == nullptr) std::exit(2);
    std::fputs("data", f);
    errno = 0;
    int r = std::fclose(f);
    std::fprintf(stderr, "result=%d errno=%d\n", r, errno);
    std::exit(0);
  };
  Set(nullptr);
  EXPECT_EXIT(fillDevFull(), ::testing::KilledBySignal(SIGABRT), "");
  Set("ignore");
  EXPECT_EXIT(fillDevFull(), ::testing::ExitedWithCode(0), "result=-1 errno=" + std::to_string(ENOSPC));
}

TEST(FileSystemTypeName, KnownAndUnknownNumbers) {
  struct Case {
    std::int64_t type;
    const char* name;
  } cases[] = {{0xEF53, "ext2"},       {0x58465342, "xfs"},      {0x1021994, "tmpfs"},
               {0x9123683E, "btrfs"},  {0xFF534D42, "cifs"},     {0x2F, "qnx4fs"},
               {0x6969, "nfs"},        {0x794C7630, "unknown"},  {0, "unknown"},
               // The large numbers match only zero-extended.
               {static_cast<std::int32_t>(0xFF534D42), "unknown"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(FileSystemTypeName(c.type), c.name);
  }
  // An unknown number never answers the previously returned name.
  EXPECT_STREQ(FileSystemTypeName(0x58465342), "xfs");
  EXPECT_STREQ(FileSystemTypeName(0x12345), "unknown");
}

}  // namespace
}  // namespace Common
