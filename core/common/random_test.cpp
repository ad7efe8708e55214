/*
 * Tests GenerateRandom against the real devices and, in child processes, against paths that can't
 * be opened or read. The tests check the assertion reports on stderr and check that only weak
 * requests fall back.
 */
#include "core/common/random.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "core/testing/process_state.h"

namespace Common {
namespace {

TEST(GenerateRandom, FillsFromTheDevices) {
  std::array<unsigned char, 64> a{}, b{};
  EXPECT_TRUE(GenerateRandom(a.data(), a.size(), false));
  EXPECT_TRUE(GenerateRandom(b.data(), b.size(), false));
  EXPECT_NE(a, b);
  EXPECT_TRUE(GenerateRandom(a.data(), 16, true));
  EXPECT_TRUE(GenerateRandom(nullptr, 0, false));
}

const std::string kOpenFailed =
    "Assertion failed: !\"Can't open random device\", file core/common/random, line 224\n";
const std::string kReadFailed =
    "Assertion failed: !\"Can't read from random device\", file core/common/random, line 214\n";

// Device failures report assertions: children run with report lines only.
class RandomFailures : public ::testing::Test {
 protected:
  const Common::Testing::ScopedEnv assertMode_{"BRENVIK_SAFE_ASSERT", "4"};
};

// Draws strong twice, then weak, and reports the answers and whether the weak bytes vary.
[[noreturn]] void DrawAndReport(const char* weakPath, const char* strongPath) {
  Detail::ResetRandomDevices(weakPath, strongPath);
  std::array<unsigned char, 300> buf{};
  bool s1 = GenerateRandom(buf.data(), buf.size(), true);
  bool s2 = GenerateRandom(buf.data(), buf.size(), true);
  bool w = GenerateRandom(buf.data(), buf.size(), false);
  int distinct = 0;
  // varied is 1 when any of the 300 bytes differs from the first, so a buffer left all zeros gives
  // 0.
  for (unsigned char c : buf) distinct |= c != buf[0];
  std::fprintf(stderr, "strong=%d,%d weak=%d varied=%d\n", s1, s2, w, distinct);
  // Exiting lets EXPECT_EXIT match the exit code and the whole stderr. The reset devices exist
  // only in the child process.
  std::exit(0);
}

TEST_F(RandomFailures, UnopenableDeviceFallsBackForWeakOnly) {
  // There are three open reports, one per call, because a device that failed to open is never
  // reopened. Both strong calls return 0, and the weak call fills from the fallback.
  EXPECT_EXIT(DrawAndReport("/nonexistent/urandom", "/nonexistent/random"), ::testing::ExitedWithCode(0),
              ::testing::StrEq(kOpenFailed + kOpenFailed + kOpenFailed + "strong=0,0 weak=1 varied=1\n"));
}

TEST_F(RandomFailures, UnreadableDeviceFallsBackForWeakOnly) {
  // A directory opens read-only but cannot be read.
  EXPECT_EXIT(DrawAndReport("/", "/"), ::testing::ExitedWithCode(0),
              ::testing::StrEq(kReadFailed + kReadFailed + kReadFailed + "strong=0,0 weak=1 varied=1\n"));
}

}  // namespace
}  // namespace Common
