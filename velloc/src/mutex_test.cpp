#include "velloc/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "velloc/fatal.h"

namespace {

TEST(Mutex, GuardGivesExclusiveAccess) {
  velloc::Mutex<int> counter{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        auto guard = counter.lock();
        ASSERT_TRUE(guard);
        ++**guard;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(**counter.lock(), 8000);
}

TEST(Mutex, AFatalFailureWhileHeldIsReportedOnceToTheNextTaker) {
  velloc::Mutex<int> value{1};
  velloc::contain([&] {
    auto guard = value.lock();
    **guard = 2;
    velloc::fail("holder failed");
  });

  auto poisoned = value.lock();
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(velloc::PoisonError::debug_text(), "PoisonError { .. }");

  auto recovered = value.lock();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(**recovered, 2);
}

TEST(Mutex, AnOrdinaryReleaseDoesNotPoison) {
  velloc::Mutex<int> value{1};
  { auto guard = value.lock(); }
  EXPECT_TRUE(value.lock());
}

}  // namespace
