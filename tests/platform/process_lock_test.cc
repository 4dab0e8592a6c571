/*
 * Checks that ProcessLock::forNumber hands back one shared lock per number and that this lock
 * excludes other threads. Four threads each add 10000 under lock 7, and only mutual exclusion
 * leaves the counter at exactly 40000.
 */
#include "platform/process_lock/process_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(ProcessLockTest, EqualNumbersShareOneLock) {
  EXPECT_EQ(&platform::ProcessLock::forNumber(0), &platform::ProcessLock::forNumber(0));
  EXPECT_NE(&platform::ProcessLock::forNumber(0), &platform::ProcessLock::forNumber(1));
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        std::lock_guard<platform::ProcessLock> guard(platform::ProcessLock::forNumber(7));
        ++counter;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 40000);
}

}  // namespace
