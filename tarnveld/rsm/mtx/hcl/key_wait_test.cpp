/*
 * Tests the one-key wait in two settings. In the first, standard input is fed by the test, and
 * WaitForKey must take just one byte of the input that the prompts share. In the second, a forked
 * child runs GetKey on a pseudo-terminal, and the parent polls until the terminal is raw before
 * typing a key or sending a signal. The terminal's settings must come back when the key arrives or
 * an ending signal kills the child, and an ignored signal must stay ignored.
 */
#include "tarnveld/rsm/mtx/hcl/key_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/testing/run_program.h"
#include "tarnveld/rsm/mtx/hcl/prompts.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

using KeyWaitTest = Testing::TeeFixture;

// The terminal's local modes once the key wait has switched line editing off (or after three
// seconds without).
tcflag_t WaitForRawMode(int master) {
  // WaitForRawMode polls every millisecond for up to 3000 tries; a failed tcgetattr returns ICANON
  // | ECHO, so the caller's check fails instead of passing.
  termios during{};
  for (int i = 0; i < 3000; ++i) {
    if (tcgetattr(master, &during) != 0) return ICANON | ECHO;
    if ((during.c_lflag & ICANON) == 0) break;
    usleep(1000);
  }
  return during.c_lflag;
}

TEST_F(KeyWaitTest, ReadsOneByteFromTheInputThePromptsUse) {
  Testing::StdinFeeder feeder;
  // "n\n" answers the prompt and "x" is the key, so ReadLine gets "rest" only if the wait took
  // exactly one byte.
  feeder.Feed("n\nxrest\n");
  EXPECT_FALSE(AskYesNo("Q?", true));
  WaitForKey();
  EXPECT_EQ(ReadLine(), "rest");
  // On the console alone.
  EXPECT_EQ(Console(), "Q?[\033[0;32mY\033[0m/n/c]:Press any key to exit.\n");
  // The capture lacks "Press any key to exit.", which shows that WaitForKey writes to the console
  // alone.
  EXPECT_EQ(Captured(), "Q?[Y/n/c]:");
  Log() << std::endl;
  EXPECT_EQ(LogFile(), "Q?[Y/n/c]:\n");
  WaitForKey();  // end of input: returns
}

TEST(GetKeyTest, ATerminalIsRawForTheKeyAndGetsItsSettingsBack) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  // The terminal must start with line editing and echo on, or the later comparison would prove
  // nothing.
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  // Flushing before fork keeps buffered output from being written twice, once by each process.
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    Common::Testing::DefaultSignals({SIGALRM});
    alarm(30);  // a key that never arrives ends the child instead of the test run
    // The child's standard input becomes the pseudo-terminal, so tcgetattr in GetKey succeeds and
    // the raw-mode path is taken.
    dup2(slave, STDIN_FILENO);
    GetKey();
    _exit(0);
  }
  // The key is typed once the terminal is raw.
  EXPECT_EQ(WaitForRawMode(master) & (ICANON | ECHO), 0u);
  ASSERT_EQ(write(master, "k", 1), 1);  // one key without a line end
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  // Both the local and the input modes must match what they were before the child ran.
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // An echoed key would come back on the master side; the non-blocking read returns -1 or 0 when
  // nothing was echoed.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char echo[8];
  EXPECT_LT(read(master, echo, sizeof echo), 1);  // nothing was echoed
  ::close(master);
  ::close(slave);
}

// The terminal's settings as `stty -a` prints them.
std::string SttyAll(const char* terminal) {
  // SttyAll compares the full stty listing, so every terminal setting is checked, not only the
  // local modes.
  const std::string command = std::string("stty -a -F ") + terminal;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string text;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  pclose(pipe);
  return text;
}

TEST(GetKeyTest, ASignalThatEndsTheWaitLeavesTheTerminalAsItWas) {
  // The same four signals that the key wait handles.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal));
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
    const std::string terminal = ttyname(slave);
    const std::string before = SttyAll(terminal.c_str());
    ASSERT_NE(before.find(" icanon "), std::string::npos) << before;

    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      Common::Testing::DefaultSignals({signal, SIGALRM});
      alarm(30);
      dup2(slave, STDIN_FILENO);
      GetKey();
      _exit(0);
    }
    ASSERT_EQ(WaitForRawMode(master) & (ICANON | ECHO), 0u);
    ASSERT_EQ(kill(pid, signal), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Death by the very signal sent shows that the handler restored the default action and raised
    // the signal again.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_EQ(SttyAll(terminal.c_str()), before);
    ::close(master);
    ::close(slave);
  }
}

TEST(GetKeyTest, ASignalTheProcessIgnoresStaysIgnoredDuringTheWait) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Unblocked, so that the signal does arrive during the wait.
    Common::Testing::DefaultSignals({SIGHUP, SIGALRM});
    alarm(30);
    signal(SIGHUP, SIG_IGN);  // as under nohup
    dup2(slave, STDIN_FILENO);
    GetKey();
    // signal() returns the previous handler, so the exit status is 0 only if SIGHUP was still
    // ignored after GetKey returned.
    _exit(signal(SIGHUP, SIG_DFL) == SIG_IGN ? 0 : 1);
  }
  ASSERT_EQ(WaitForRawMode(master) & ICANON, 0u);
  // If the wait had installed its handler over SIG_IGN, this signal would kill the child; instead,
  // the key typed next lets GetKey return normally.
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  ASSERT_EQ(write(master, "k", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace Hcl
