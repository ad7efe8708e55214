#include "tarnveld/rsm/mtx/hcl/key_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "tarnveld/rsm/mtx/hcl/prompts.h"
#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

using KeyWaitTest = Testing::TeeFixture;

TEST_F(KeyWaitTest, ReadsOneByteFromTheInputThePromptsUse) {
  Testing::StdinFeeder feeder;
  feeder.Feed("n\nxrest\n");
  EXPECT_FALSE(AskYesNo("Q?", true));
  WaitForKey();
  EXPECT_EQ(ReadLine(), "rest");
  // On the console alone.
  EXPECT_EQ(Console(), "Q?[\033[0;32mY\033[0m/n/c]:Press any key to exit.\n");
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
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);  // a key that never arrives ends the child instead of the test run
    dup2(slave, STDIN_FILENO);
    GetKey();
    _exit(0);
  }
  // The key is typed once the terminal is raw.
  termios during{};
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(tcgetattr(master, &during), 0);
    if ((during.c_lflag & ICANON) == 0) break;
    usleep(1000);
  }
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO), 0u);
  ASSERT_EQ(write(master, "k", 1), 1);  // one key without a line end
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  fcntl(master, F_SETFL, O_NONBLOCK);
  char echo[8];
  EXPECT_LT(read(master, echo, sizeof echo), 1);  // nothing was echoed
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace Hcl
