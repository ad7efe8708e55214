#include "tarnveld/rsm/mtx/hcl/stop_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "core/testing/run_program.h"

namespace Hcl {
namespace {

// The three signals at their default action and unblocked, whatever the runner of the tests
// handed down (a background job has SIGINT ignored); what was there comes back at the end.
class DefaultStopSignals {
 public:
  DefaultStopSignals() {
    pthread_sigmask(SIG_BLOCK, nullptr, &mask_);
    for (std::size_t i = 0; i < StopSignals::kSignalCount; ++i) sigaction(StopSignals::kSignals[i], nullptr, &before_[i]);
    Common::Testing::DefaultSignals({SIGINT, SIGTERM, SIGHUP});
  }
  ~DefaultStopSignals() {
    for (std::size_t i = 0; i < StopSignals::kSignalCount; ++i) sigaction(StopSignals::kSignals[i], &before_[i], nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    Common::ClearStopRequest();
  }
  DefaultStopSignals(const DefaultStopSignals&) = delete;
  DefaultStopSignals& operator=(const DefaultStopSignals&) = delete;

 private:
  sigset_t mask_{};
  struct sigaction before_[StopSignals::kSignalCount] {};
};

sighandler_t Disposition(int signal) {
  struct sigaction now {};
  sigaction(signal, nullptr, &now);
  return now.sa_handler;
}

volatile sig_atomic_t handled = 0;
extern "C" void CountSignal(int) { handled = handled + 1; }

TEST(StopSignalsTest, ASignalInsideTheScopeIsRecordedAndEndsNothing) {
  for (const int signal : StopSignals::kSignals) {
    SCOPED_TRACE(StopSignalName(signal));
    const DefaultStopSignals defaults;
    {
      const StopSignals stopSignals;
      ASSERT_EQ(Common::StopSignal(), 0);
      raise(signal);
      EXPECT_EQ(Common::StopSignal(), signal);
    }
  }
}

TEST(StopSignalsTest, TheDispositionFromBeforeComesBackAfterTheScope) {
  struct Case {
    const char* what;
    sighandler_t before;
  } cases[] = {
      {"default action", SIG_DFL},
      {"a handler of its own", CountSignal},
      // As under nohup: the signal stays ignored, and records no stop either.
      {"ignored", SIG_IGN},
  };
  for (const Case& c : cases) {
    for (const int signal : StopSignals::kSignals) {
      SCOPED_TRACE(std::string(c.what) + ", " + StopSignalName(signal));
      const DefaultStopSignals defaults;
      ::signal(signal, c.before);
      {
        const StopSignals stopSignals;
        if (c.before == SIG_IGN) {
          EXPECT_EQ(Disposition(signal), SIG_IGN);
          raise(signal);
          EXPECT_EQ(Common::StopSignal(), 0);
        } else {
          EXPECT_NE(Disposition(signal), c.before);
        }
      }
      EXPECT_EQ(Disposition(signal), c.before);
      if (c.before == CountSignal) {
        handled = 0;
        raise(signal);
        EXPECT_EQ(handled, 1);
      }
    }
  }
}

TEST(StopSignalsTest, ASecondSignalEndsTheProcessByThatSignal) {
  const struct {
    int first, second;
  } cases[] = {{SIGTERM, SIGTERM}, {SIGINT, SIGHUP}, {SIGHUP, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(StopSignalName(c.first) + " then " + StopSignalName(c.second));
    EXPECT_EXIT(
        {
          Common::Testing::DefaultSignals({SIGINT, SIGTERM, SIGHUP});
          const StopSignals stopSignals;
          raise(c.first);
          raise(c.second);
          std::_Exit(0);
        },
        ::testing::KilledBySignal(c.second), "");
  }
}

TEST(StopSignalsTest, AStopThatNoCommandSawEndsTheTestsOnceTheHandlersAreGone) {
  const DefaultStopSignals defaults;
  int stopped = 0;
  try {
    RunStoppable([] { raise(SIGHUP); });
  } catch (const Common::RunStopped& stop) {
    stopped = stop.signal;
    EXPECT_EQ(Disposition(SIGHUP), SIG_DFL);
  }
  EXPECT_EQ(stopped, SIGHUP);
  Common::ClearStopRequest();
  bool ran = false;
  EXPECT_NO_THROW(RunStoppable([&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST(StopSignalNameTest, NamesTheSignalsThatStopARun) {
  EXPECT_EQ(StopSignalName(SIGINT), "SIGINT");
  EXPECT_EQ(StopSignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(StopSignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(StopSignalName(SIGUSR1), "signal " + std::to_string(SIGUSR1));
}

}  // namespace
}  // namespace Hcl
