#include "tarnveld/rsm/mtx/hcl/key_wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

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

TEST(GetKeyTest, ATerminalGetsItsSettingsBack) {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal";
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  ASSERT_NE(before.c_lflag & ECHO, 0u);

  Testing::StdinFeeder feeder;
  ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
  // One key without a line end: only a terminal without line editing hands it over.
  ASSERT_EQ(write(master, "k", 1), 1);
  alarm(30);  // a wait for a line end would hang: end the test instead
  GetKey();
  alarm(0);

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  // Nothing was echoed back.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char echo[8];
  EXPECT_LT(read(master, echo, sizeof echo), 1);
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace Hcl
