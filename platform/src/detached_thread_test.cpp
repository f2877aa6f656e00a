#include "platform/detached_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/time.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

// The order in which winpthreads loses a std::thread detached after its body
// ended: the first thread's body has ended, but the thread is held in its exit
// notifications while the second one starts. The waits are plain atomics and
// sleeps, since a thread that is ending may no longer use the C++ runtime's
// locks.
std::atomic<bool> first_held{false};
std::atomic<bool> first_released{false};
std::atomic<bool> first_gone{false};
std::atomic<bool> second_ran{false};  // outlives a round whose second thread runs too late

bool wait_for(const std::atomic<bool>& flag, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    platform::sleep_ms(1);
  }
  return true;
}

void hold_until_released() {
  first_held = true;
  wait_for(first_released, std::chrono::seconds(10));
  first_gone = true;
}

#if defined(_WIN32)

std::atomic<DWORD> held_thread{0};

// Runs in every ending thread's detach notification, under the loader lock,
// before winpthreads' own callback (in .CRT$XLF): a thread starting meanwhile
// waits for that lock before its body can run.
void NTAPI hold_at_thread_exit(PVOID, DWORD reason, PVOID) {
  if (reason != DLL_THREAD_DETACH) return;
  DWORD self = GetCurrentThreadId();
  if (!held_thread.compare_exchange_strong(self, 0)) return;
  hold_until_released();
}

[[gnu::section(".CRT$XLB"), gnu::used]] PIMAGE_TLS_CALLBACK hold_at_thread_exit_callback = &hold_at_thread_exit;

void hold_this_thread_at_exit() { held_thread = GetCurrentThreadId(); }

#else

// Destroyed in the ending thread's exit, after its body returned.
struct HeldAtExit {
  bool armed = false;
  ~HeldAtExit() {
    if (armed) hold_until_released();
  }
};

void hold_this_thread_at_exit() {
  thread_local HeldAtExit held;
  held.armed = true;
}

#endif

void end_and_be_held(void*) noexcept { hold_this_thread_at_exit(); }

void mark_ran(void*) noexcept { second_ran = true; }

TEST(DetachedThread, RunsWhileTheThreadBeforeItIsStillEnding) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    first_held = false;
    first_released = false;
    first_gone = false;
    second_ran = false;
    ASSERT_TRUE(platform::start_detached_thread(&end_and_be_held, nullptr));
    ASSERT_TRUE(wait_for(first_held, std::chrono::seconds(10))) << "the first thread never reached its exit";

    ASSERT_TRUE(platform::start_detached_thread(&mark_ran, nullptr));
    first_released = true;
    EXPECT_TRUE(wait_for(second_ran, std::chrono::seconds(10))) << "the second thread never ran its body";
    ASSERT_TRUE(wait_for(first_gone, std::chrono::seconds(10))) << "the first thread never left its exit";
  }
}

}  // namespace
