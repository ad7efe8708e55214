/*
 * Checks DateTime under five POSIX zone rules, switching TZ per case and restoring it after each
 * fixture test. It also checks millisecond differences, Now against the wall clock, and the
 * assertion reports of an invalid value.
 */
#include "core/common/time/datetime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/testing/process_state.h"

namespace Common {
namespace {

// Zones given as POSIX rules, so no time-zone database is needed.
const char* const kZones[] = {
    "UTC0",
    "CET-1CEST,M3.5.0,M10.5.0/3",      // +1, summer +2
    "EST5EDT,M3.2.0,M11.1.0",          // -5, summer -4
    "IST-5:30",                        // +5:30, no summer time
    "NZST-12NZDT,M9.5.0,M4.1.0/3",     // +12, summer (southern) +13
};

class DateTimeZones : public ::testing::Test {
 protected:
  // TZ is saved as found, including whether it was set at all, so TearDown can either restore it
  // or unset it.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    hadTz_ = tz != nullptr;
    if (tz) savedTz_ = tz;
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", savedTz_.c_str(), 1);
    else unsetenv("TZ");
    // tzset makes the library reread the restored zone before later tests convert times.
    tzset();
  }
  static void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r need not reread TZ by itself, so tzset runs after each change.
    tzset();
  }
  bool hadTz_ = false;
  std::string savedTz_;
};

TEST_F(DateTimeZones, UtcKindIsIndependentOfTheZone) {
  struct Case {
    int year, month, day, hour, minute, second;
    std::time_t expected;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2021, 7, 1, 12, 0, 0, 1625140800},   // summer in the north
      {2021, 1, 15, 23, 30, 5, 1610753405}, // summer in the south
      {2021, 3, 28, 1, 30, 0, 1616895000},  // inside the European switch hour
  };
  // Every zone must give the same seconds and the same UTC fields for each case, since Set shifts
  // by the offset of whatever zone is active.
  for (const char* zone : kZones) {
    UseZone(zone);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(c.expected));
      DateTime t;
      t.Set(DateTime::kUtc, c.year, c.month, c.day, c.hour, c.minute, c.second, 0);
      ASSERT_TRUE(t.IsValid());
      EXPECT_EQ(t.ToTimeT(), c.expected);
      EXPECT_EQ(t.GetFields().tm_hour, c.hour);
      EXPECT_EQ(t.GetFields().tm_mday, c.day);
      EXPECT_EQ(t.GetKind(), DateTime::kUtc);
    }
  }
}

TEST_F(DateTimeZones, LocalKindFollowsTheZone) {
  // Expected values are the UTC seconds of 12:00 minus the zone offset. CET in July is 1625140800
  // − 7200, because 12:00 at +2 is 10:00 UTC. NZ is +13 in January and +12 in July, so its July
  // value has tm_isdst 0.
  struct Case {
    const char* zone;
    std::time_t winter, summer;  // local 2021-01-15 12:00 and 2021-07-01 12:00
    int summerDst;
  } cases[] = {
      {kZones[0], 1610712000, 1625140800, 0},
      {kZones[1], 1610712000 - 3600, 1625140800 - 7200, 1},
      {kZones[2], 1610712000 + 5 * 3600, 1625140800 + 4 * 3600, 1},
      {kZones[3], 1610712000 - 19800, 1625140800 - 19800, 0},
      {kZones[4], 1610712000 - 13 * 3600, 1625140800 - 12 * 3600, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    UseZone(c.zone);
    DateTime winter, summer;
    winter.Set(DateTime::kLocal, 2021, 1, 15, 12, 0, 0, 0);
    summer.Set(DateTime::kLocal, 2021, 7, 1, 12, 0, 0, 0);
    EXPECT_EQ(winter.ToTimeT(), c.winter);
    EXPECT_EQ(summer.ToTimeT(), c.summer);
    // The local fields must read back as the hour that was set, even in summer time.
    EXPECT_EQ(summer.GetFields().tm_hour, 12);
    EXPECT_EQ(summer.GetFields().tm_isdst, c.summerDst);
  }
}

TEST_F(DateTimeZones, OutOfRangeFieldsAreNormalised) {
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    UseZone(zone);
    // April 31 rolls to May 1 (tm_mon 4). Second 60 of 2020-12-31 23:59 rolls to 2021-01-01 00:00
    // (tm_year 121, tm_yday 0). This holds for both kinds, because Set refills the fields from the
    // converted seconds.
    for (DateTime::Kind kind : {DateTime::kLocal, DateTime::kUtc}) {
      DateTime t;
      t.Set(kind, 2021, 4, 31, 10, 0, 0, 0);
      EXPECT_EQ(t.GetFields().tm_mon, 4);  // May
      EXPECT_EQ(t.GetFields().tm_mday, 1);
      EXPECT_EQ(t.GetFields().tm_hour, 10);
      EXPECT_EQ(t.GetFields().tm_wday, 6);  // a Saturday
      t.Set(kind, 2020, 12, 31, 23, 59, 60, 0);
      EXPECT_EQ(t.GetFields().tm_year, 121);
      EXPECT_EQ(t.GetFields().tm_yday, 0);
      EXPECT_EQ(t.GetFields().tm_hour, 0);
    }
  }
}

TEST(DateTime, DifferenceInMilliseconds) {
  DateTime a, b;
  // Both values are UTC, so the difference is the same in any zone, and swapping the arguments
  // negates it.
  a.Set(DateTime::kUtc, 1970, 1, 1, 0, 0, 1, 250);
  b.Set(DateTime::kUtc, 1970, 1, 1, 0, 0, 0, 900);
  EXPECT_EQ(DateTime::DifferenceMs(a, b), 350);
  EXPECT_EQ(DateTime::DifferenceMs(b, a), -350);
  EXPECT_EQ(a.GetMilliseconds(), 250u);
}

// Seconds from the clock DateTime::Now reads (time() uses a coarser clock that may lag
// by a tick, which shows as a second at a second boundary).
std::time_t WallSeconds() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

TEST(DateTime, NowIsLocalAndCurrent) {
  std::time_t before = WallSeconds();
  DateTime now = DateTime::Now();
  std::time_t after = WallSeconds();
  ASSERT_TRUE(now.IsValid());
  EXPECT_EQ(now.GetKind(), DateTime::kLocal);
  // Now must fall between two readings of the same clock. Its milliseconds come from tv_usec /
  // 1000, so they stay below 1000.
  EXPECT_GE(now.ToTimeT(), before);
  EXPECT_LE(now.ToTimeT(), after);
  EXPECT_LT(now.GetMilliseconds(), 1000u);
}

TEST(DateTime, InvalidValueReportsAssertions) {
  // Runs in child processes with the environment setting given here; the child must reach exit(0),
  // so each report has to return. Each EXPECT_EXIT checks one of the two reports, which carry
  // kSource and the number each accessor passes. ToTimeT yields 0 for the invalid value.
  const Common::Testing::ScopedEnv assertMode("BRENVIK_SAFE_ASSERT", "4");
  auto readInvalid = [] {
    DateTime invalid;
    std::fprintf(stderr, "time=%lld ms=%u\n", static_cast<long long>(invalid.ToTimeT()), invalid.GetMilliseconds());
    std::exit(0);
  };
  EXPECT_EXIT(readInvalid(), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("Assertion failed: IsValid(), file core/common/time/datetime_lx, line 266\n"));
  EXPECT_EXIT(readInvalid(), ::testing::ExitedWithCode(0),
              ::testing::HasSubstr("Assertion failed: IsValid(), file core/common/time/datetime_lx, line 203\n"));
}

}  // namespace
}  // namespace Common
