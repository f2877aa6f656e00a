#include "platform/threads.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/time.h"

namespace {

// Threads that count without pause stand still from the moment the freeze
// returns until it ends, and count on afterwards.
TEST(FrozenThreads, StandStillFromTheMomentTheFreezeReturns) {
#if !defined(_WIN32)
  GTEST_SKIP() << "threads are suspended only on Windows";
#endif
  constexpr std::size_t thread_count = 4;
  std::array<std::atomic<std::uint64_t>, thread_count> counts{};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (std::atomic<std::uint64_t>& count : counts) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) count.fetch_add(1, std::memory_order_relaxed);
    });
  }
  // A thread the freeze left suspended fails this within its bound.
  const auto all_advance = [&] {
    std::array<std::uint64_t, thread_count> before{};
    for (std::size_t i = 0; i < thread_count; ++i) before[i] = counts[i].load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::size_t i = 0; i < thread_count; ++i) {
      while (counts[i].load() == before[i]) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
      }
    }
    return true;
  };
  // Its assertions end the rounds, never the counting threads' join.
  const auto freeze_rounds = [&] {
    ASSERT_TRUE(all_advance()) << "a thread did not run before the first freeze";
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      {
        auto frozen = platform::FrozenThreads::freeze_others();
        ASSERT_TRUE(frozen.has_value()) << frozen.error();
        std::array<std::uint64_t, thread_count> at_freeze{};
        for (std::size_t i = 0; i < thread_count; ++i) at_freeze[i] = counts[i].load();
        platform::sleep_ms(5);
        for (std::size_t i = 0; i < thread_count; ++i) EXPECT_EQ(counts[i].load(), at_freeze[i]) << "thread " << i;
      }
      ASSERT_TRUE(all_advance()) << "a thread stayed frozen after the freeze ended";
    }
  };
  freeze_rounds();
  stop = true;
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
