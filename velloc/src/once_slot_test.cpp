/*
 * Exercises velloc::OnceSlot, which accepts one value and then keeps it. The tests cover the first
 * fill winning, alone and in a race, readers blocking until a value arrives, and a constructor
 * that throws.
 */
#include "velloc/once_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(OnceSlot, StartsEmptyAndKeepsTheFirstFill) {
  velloc::OnceSlot<std::string> slot;
  EXPECT_EQ(slot.test(), nullptr);
  EXPECT_TRUE(slot.fill("first"));
  EXPECT_FALSE(slot.fill("second"));
  ASSERT_NE(slot.test(), nullptr);
  EXPECT_EQ(*slot.test(), "first");
  EXPECT_EQ(slot.wait(), "first");
}

TEST(OnceSlot, ExactlyOneOfRacingFillsWinsAndEveryReaderSeesIt) {
  constexpr int thread_count = 16;
  for (int round = 0; round < 50; ++round) {
    velloc::OnceSlot<int> slot;
    std::atomic<bool> go{false};
    std::atomic<int> winners{0};
    // Each thread writes its own element, so the vector needs no lock, and -1 is a value no thread
    // fills in.
    std::vector<int> seen(thread_count, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // The eight even threads compete to fill while the odd ones go straight to wait, so a
        // round has both writers and blocked readers.
        if (i % 2 == 0 && slot.fill(i)) winners.fetch_add(1);
        seen[static_cast<std::size_t>(i)] = slot.wait();
      });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
    for (int value : seen) EXPECT_EQ(value, *slot.test());
  }
}

TEST(OnceSlot, WaitBlocksUntilFilled) {
  velloc::OnceSlot<int> slot;
  auto reader = std::async(std::launch::async, [&] { return slot.wait(); });
  // The timeout shows that the reader is still blocked while the slot is empty.
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  ASSERT_TRUE(slot.fill(42));
  ASSERT_EQ(reader.wait_for(30s), std::future_status::ready) << "the fill did not wake the waiting reader";
  EXPECT_EQ(reader.get(), 42);
}

TEST(OnceSlot, AFailedConstructionLeavesTheSlotEmpty) {
  struct Throws {
    explicit Throws(bool fail) {
      if (fail) throw 1;
    }
  };
  velloc::OnceSlot<Throws> slot;
  // The exception passes through fill, and the slot must stay open so that the later fill can
  // succeed.
  EXPECT_THROW(slot.fill(true), int);
  EXPECT_FALSE(slot.is_filled());
  EXPECT_TRUE(slot.fill(false));
}

}  // namespace
