/*
 * Checks that a run stop thrown from a step inside a nested Attempt leaves RunSection with an
 * error line and a verdict, and still reaches the caller with its signal. It covers both a
 * critical section, which fails, and a non-critical one, which warns while the run still has
 * errors.
 */
#include "tarnveld/rsm/mtx/hcl/section_steps.h"

#include <gtest/gtest.h>

#include <csignal>

#include "tarnveld/rsm/mtx/hcl/tee_test_support.h"

namespace Hcl {
namespace {

using RunSectionTest = Testing::TeeFixture;

TEST_F(RunSectionTest, AStoppedRunFailsTheSectionAndLeavesIt) {
  const struct {
    bool nonCritical;
    const char* verdict;
    std::int32_t result;
  } cases[] = {
      {false, "[ FAILED ] ", kResultErrors},
      // As for any error of a non-critical test: a warning, and the run has errors.
      {true, "[ WARN   ] ", kResultWarnings},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonCritical ? "non-critical" : "critical");
    Results.clear();
    HasErrors = false;
    // Only the text written from this offset on is compared, since the captured log keeps growing
    // across cases.
    const std::size_t start = Captured().size();
    int stopped = 0;
    try {
      RunSection("DRIVE", "Some test.", c.nonCritical, [] {
        Info(CurrentSection) << "First step." << std::endl;
        // The stop passes through the handlers of a step too.
        Attempt([] { throw Common::RunStopped{SIGTERM}; });
        Info(CurrentSection) << "Next step." << std::endl;
      });
    } catch (const Common::RunStopped& stop) {
      stopped = stop.signal;
    }
    EXPECT_EQ(stopped, SIGTERM);
    EXPECT_EQ(Captured().substr(start), std::string("\n[ TEST   ] Some test.\n[ INFO   ] First step.\n"
                                                    "[ ERROR  ] The test was stopped before its end.\n") +
                                            c.verdict + "\n");
    // The section's destructor ran while the stop unwound out of RunSection, so the result is
    // stored before this catch.
    EXPECT_EQ(Results["DRIVE"], c.result);
    EXPECT_TRUE(HasErrors);
    EXPECT_EQ(CurrentSection, nullptr);
  }
  ExpectSameTextEverywhere();
}

}  // namespace
}  // namespace Hcl
