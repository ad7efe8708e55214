/*
 * Tests Common::Mutex: a constant-initialised global locks recursively, four threads with nested
 * scoped locks lose no increments, and an unlock from a non-owner thread writes an assertion
 * report to stderr.
 */
#include "core/common/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace Common {
namespace {

Mutex g_static;  // constant-initialised: usable before any constructor runs

TEST(Mutex, RecursiveAndExclusive) {
  g_static.Lock();
  g_static.Lock();  // the owner may lock again
  g_static.Unlock();
  g_static.Unlock();

  Mutex m;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        // The same thread takes m twice, which only works because the mutex is recursive; 4
        // threads × 10000 increments must give exactly 40000.
        MutexLock outer(m);
        MutexLock inner(m);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

TEST(Mutex, UnlockByNonOwnerIsReported) {
  Mutex m;
  m.Lock();
  testing::internal::CaptureStderr();
  std::thread([&] { m.Unlock(); }).join();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Assertion failed: ret == 0 && \"Probably unlock from non-owner thread!\", "
                     "file core/common/unix/mutex_unix, line 51"),
            std::string::npos)
      << err;
  // The owner still holds the lock and releases it before m is destroyed.
  m.Unlock();
}

}  // namespace
}  // namespace Common
