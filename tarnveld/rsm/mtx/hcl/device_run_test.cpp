// The entry's error handling: every kind of exception ends the run with -1 after its text, a
// stop by a signal with 128 + the signal's number after a line that names it.
#include "tarnveld/rsm/mtx/hcl/device_run.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

const Common::ErrorLocation kHere{1, "tarnveld/rsm/mtx/hcl/device_run_test", "Test", 1};

class RunReportingErrorsTest : public Testing::TeeFixture {};

TEST_F(RunReportingErrorsTest, ErrorsArePrintedEverywhereAndEndTheRunWithMinusOne) {
  const Common::Error error(Common::kErrorDriveNotReady, "Not ready.", kHere);
  struct Case {
    const char* what;
    std::function<int()> steps;
    int status;
    std::string text;  // printed through the tee
  };
  const Case cases[] = {
      {"a run that returns", [] { return 0; }, 0, ""},
      {"a run that declines", [] { return -1; }, -1, ""},
      {"an error of the program", [&]() -> int { throw error; }, -1,
       Common::Utf16ToUtf8(Common::FormatErrorText(error))},
      {"a standard exception", []() -> int { throw std::runtime_error("bad state"); }, -1,
       "Internal error: bad state\n"},
      {"a failed allocation", []() -> int { throw std::bad_alloc(); }, -1, "Internal error: std::bad_alloc\n"},
      {"anything else", []() -> int { throw 42; }, -1, "Internal error: unknown exception.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t start = Captured().size();
    EXPECT_EQ(RunReportingErrors(c.steps), c.status);
    EXPECT_EQ(Captured().substr(start), c.text);
  }
  // The error's text has no line end of its own: nothing is added to it.
  EXPECT_NE(Common::Utf16ToUtf8(Common::FormatErrorText(error)).back(), '\n');
  ExpectSameTextEverywhere();
}

TEST_F(RunReportingErrorsTest, AStoppedRunNamesItsSignalAndEndsWith128PlusItsNumber) {
  const struct {
    int signal;
    int status;
    const char* line;
  } cases[] = {
      {SIGINT, 130, "The run was stopped by SIGINT.\n"},
      {SIGTERM, 143, "The run was stopped by SIGTERM.\n"},
      {SIGHUP, 129, "The run was stopped by SIGHUP.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t start = Captured().size();
    EXPECT_EQ(RunReportingErrors([&]() -> int { throw Common::RunStopped{c.signal}; }), c.status);
    EXPECT_EQ(Captured().substr(start), c.line);
  }
  ExpectSameTextEverywhere();
}

}  // namespace
}  // namespace Hcl
