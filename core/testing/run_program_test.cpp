/*
 * Checks that DefaultSignals lets SIGUSR1 end a child whether it was blocked, ignored or both
 * beforehand. The parent waits for a byte on a pipe until the child has reset its signals, then
 * sends the signal and expects death by SIGUSR1.
 */
#include "core/testing/run_program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace Common::Testing {
namespace {

TEST(DefaultSignalsTest, ASignalTheRunnerBlockedOrIgnoredEndsTheChild) {
  const struct {
    const char* what;
    bool blocked;
    bool ignored;
  } cases[] = {{"blocked", true, false}, {"ignored", false, true}, {"blocked and ignored", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(30);  // the signal never arriving ends the child another way
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR1);
      if (c.blocked) pthread_sigmask(SIG_BLOCK, &set, nullptr);
      if (c.ignored) signal(SIGUSR1, SIG_IGN);
      DefaultSignals({SIGUSR1, SIGALRM});
      (void)!write(ready[1], "r", 1);
      for (;;) pause();
    }
    ::close(ready[1]);
    char byte = 0;
    // Sending before this byte arrives could reach the child while SIGUSR1 is still blocked or
    // ignored.
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(kill(pid, SIGUSR1), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1) << status;
  }
}

}  // namespace
}  // namespace Common::Testing
