/*
 * Checks that velloc::Mutex gives exclusive access through both guards and with_lock, and how it
 * poisons. A failure while the lock is held is shown to the next taker once, after which the value
 * can be used again as the holder left it.
 */
#include "velloc/mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "velloc/fatal.h"

namespace {

TEST(Mutex, GuardAndWithLockGiveExclusiveAccess) {
  velloc::Mutex<int> counter{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        // Half the threads use guards and half with_lock, so the two ways must exclude each other
        // for 8 × 1000 increments to add up.
        if (t % 2 == 0) {
          auto guard = counter.lock();
          ASSERT_TRUE(guard);
          ++**guard;
        } else {
          ASSERT_TRUE(counter.with_lock([](int& value) { ++value; }));
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(**counter.lock(), 8000);
}

TEST(Mutex, AFatalFailureWhileHeldIsReportedOnceToTheNextTaker) {
  velloc::Mutex<int> value{1};
  // contain stops the failure here, after the unwinding has destroyed the guard and poisoned the
  // mutex.
  velloc::contain([&] {
    auto guard = value.lock();
    **guard = 2;
    velloc::fail("holder failed");
  });

  auto poisoned = value.lock();
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(velloc::PoisonError::debug_text(), "PoisonError { .. }");

  // The failed attempt above used up the poison. The value is 2 because the holder's change is not
  // rolled back.
  auto recovered = value.lock();
  ASSERT_TRUE(recovered);
  EXPECT_EQ(**recovered, 2);
}

TEST(Mutex, AFatalFailureInsideWithLockGoesOnAndIsReportedOnceToTheNextTaker) {
  velloc::Mutex<int> value{1};
  bool went_on_after_the_body = false;
  velloc::contain([&] {
    (void)value.with_lock([](int& held) {
      held = 2;
      velloc::fail("holder failed");
    });
    // Reached only if with_lock swallowed the failure, which it must let through.
    went_on_after_the_body = true;
  });
  EXPECT_FALSE(went_on_after_the_body);

  // This call takes the single poison report and must skip its body, so the next call succeeds.
  EXPECT_FALSE(value.with_lock([](int&) { ADD_FAILURE() << "a poisoned lock ran the body"; }));
  int seen = 0;
  EXPECT_TRUE(value.with_lock([&](int& held) { seen = held; }));
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(value.lock());
}

TEST(Mutex, AnOrdinaryReleaseDoesNotPoison) {
  velloc::Mutex<int> value{1};
  { auto guard = value.lock(); }
  EXPECT_TRUE(value.with_lock([](int&) {}));
  EXPECT_TRUE(value.lock());
}

}  // namespace
