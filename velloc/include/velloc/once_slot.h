#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

namespace velloc {

// A global that starts empty and can be filled once. A second fill fails and
// keeps the first value; of racing fills exactly one wins. Readers either
// wait until the slot is filled or test it. The value is never destroyed.
template <class T>
class OnceSlot {
 public:
  constexpr OnceSlot() noexcept : empty_() {}
  constexpr ~OnceSlot() {}
  OnceSlot(const OnceSlot&) = delete;
  OnceSlot& operator=(const OnceSlot&) = delete;

  // Fills the slot; false when it was already filled (or is being filled).
  template <class... Args>
  bool fill(Args&&... args) {
    State expected = State::Empty;
    if (!state_.compare_exchange_strong(expected, State::Filling, std::memory_order_acquire)) {
      return false;
    }
    try {
      std::construct_at(&value_, std::forward<Args>(args)...);
    } catch (...) {
      state_.store(State::Empty, std::memory_order_release);
      throw;
    }
    state_.store(State::Full, std::memory_order_release);
    return true;
  }

  // Blocks until the slot is filled, without time limit. Waiting is rare
  // (a notification racing PLUGIN_INIT, say), so it polls: std::atomic's
  // wait loses wake-ups in the Windows runtime this project is built with.
  const T& wait() const noexcept {
    for (unsigned round = 0; state_.load(std::memory_order_acquire) != State::Full; ++round) {
      if (round < 64) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    return value_;
  }

  // The value, or null while the slot is empty.
  const T* test() const noexcept { return state_.load(std::memory_order_acquire) == State::Full ? &value_ : nullptr; }

  bool is_filled() const noexcept { return test() != nullptr; }

 private:
  enum class State : std::uint8_t { Empty, Filling, Full };

  std::atomic<State> state_{State::Empty};
  union {
    char empty_;
    T value_;
  };
};

}  // namespace velloc
