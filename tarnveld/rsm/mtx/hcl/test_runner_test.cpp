/*
 * Checks ElapsedMilliseconds on fixed local times in a year's last minute, including a reversed
 * interval, a second past 59 that crosses into the next year, and an empty interval.
 */
#include "tarnveld/rsm/mtx/hcl/test_runner.h"

#include <gtest/gtest.h>

namespace Hcl {
namespace {

Common::DateTime At(int second, std::uint32_t millisecond) {
  Common::DateTime t;
  t.Set(Common::DateTime::kLocal, 2026, 12, 31, 23, 59, second, millisecond);
  return t;
}

TEST(ElapsedMillisecondsTest, Intervals) {
  const struct {
    Common::DateTime start, end;
    std::int64_t ms;
  } cases[] = {
      {At(10, 900), At(12, 700), 1800},  {At(10, 250), At(10, 750), 500},
      {At(12, 700), At(10, 900), -1800},  // a clock set back
      {At(59, 999), At(61, 0), 1001},     // over the turn of the year
      {At(5, 5), At(5, 5), 0},
  };
  for (const auto& c : cases) {
    // Tags each failure with its expected value so the failing case can be told apart.
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(ElapsedMilliseconds(c.start, c.end), c.ms);
  }
}

}  // namespace
}  // namespace Hcl
