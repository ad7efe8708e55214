#include "core/common/stop_request.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace Common {
namespace {

class StopRequestTest : public ::testing::Test {
 protected:
  void TearDown() override { ClearStopRequest(); }
};

// The signal of the RunStopped a command boundary throws; 0 when it lets the command go.
int BoundaryStop() {
  try {
    StopAtCommandBoundary();
  } catch (const RunStopped& stop) {
    return stop.signal;
  }
  return 0;
}

TEST_F(StopRequestTest, ABoundaryThrowsOnlyAfterARequestAndAgainAfterACatch) {
  EXPECT_EQ(StopSignal(), 0);
  EXPECT_EQ(BoundaryStop(), 0);
  RequestStop(SIGTERM);
  EXPECT_EQ(StopSignal(), SIGTERM);
  EXPECT_EQ(BoundaryStop(), SIGTERM);
  // A handler that swallowed the stop does not end it: the next command stops again.
  EXPECT_EQ(BoundaryStop(), SIGTERM);
  // The first request is the one kept.
  RequestStop(SIGINT);
  EXPECT_EQ(BoundaryStop(), SIGTERM);
  ClearStopRequest();
  EXPECT_EQ(StopSignal(), 0);
  EXPECT_EQ(BoundaryStop(), 0);
}

TEST_F(StopRequestTest, CommandsInsideCleanupGoThroughNestedScopesIncluded) {
  RequestStop(SIGHUP);
  {
    const CleanupCommands outer;
    EXPECT_EQ(BoundaryStop(), 0);
    {
      const CleanupCommands inner;
      EXPECT_EQ(BoundaryStop(), 0);
    }
    EXPECT_EQ(BoundaryStop(), 0) << "the outer scope still lives";
  }
  EXPECT_EQ(BoundaryStop(), SIGHUP);
}

TEST_F(StopRequestTest, ACleanupScopeCoversOnlyItsOwnThread) {
  RequestStop(SIGINT);
  const CleanupCommands cleanup;
  int inOtherThread = 0;
  std::thread([&] { inOtherThread = BoundaryStop(); }).join();
  EXPECT_EQ(inOtherThread, SIGINT);
  EXPECT_EQ(BoundaryStop(), 0);
}

// Cleanup in a destructor: whether its command went through.
struct CommandInDestructor {
  bool& wentThrough;
  ~CommandInDestructor() { wentThrough = BoundaryStop() == 0; }
};

TEST_F(StopRequestTest, CommandsRunWhileAnExceptionUnwindsGoThrough) {
  RequestStop(SIGTERM);
  struct Case {
    const char* what;
    void (*throws)();
  } cases[] = {
      {"the stop itself", [] { StopAtCommandBoundary(); }},
      {"another error", [] { throw std::runtime_error("failed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool wentThrough = false;
    try {
      const CommandInDestructor cleanup{wentThrough};
      c.throws();
    } catch (...) {
    }
    EXPECT_TRUE(wentThrough);
  }
  // The same destructor on the normal path stops like any other command.
  bool wentThrough = true;
  { const CommandInDestructor cleanup{wentThrough}; }
  EXPECT_FALSE(wentThrough);
}

}  // namespace
}  // namespace Common
