#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/expected.h"

namespace velloc {

// The lock of a Mutex whose earlier holder failed fatally while holding it.
struct PoisonError {
  static constexpr std::string_view debug_text() noexcept { return "PoisonError { .. }"; }
};

// A mutual-exclusion lock that owns its value: the value is reached only
// through the guard, or inside with_lock. A guard destroyed by an exception
// unwinding through it (a fatal failure), or an exception leaving with_lock's
// body, poisons the lock; the next taker gets PoisonError once, and the mark
// is cleared so the lock stays usable afterwards.
template <class T>
class Mutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }

   private:
    friend class Mutex;
    explicit Guard(const Mutex& owner) noexcept : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}

    const Mutex* owner_;
    int exceptions_;
  };

  template <class... Args>
    requires std::is_constructible_v<T, Args&&...>
  constexpr explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  common::Expected<Guard, PoisonError> lock() const {
    if (!lock_unpoisoned()) return common::Unexpected{PoisonError{}};
    return Guard(*this);
  }

  // Runs `body(value)` under the lock, for paths that run on every game tick:
  // it poisons by catching, which costs nothing until something throws, where
  // a guard reads the thread's count of uncaught exceptions when made and
  // again when destroyed. The exception goes on after the lock is released.
  template <class Body>
    requires std::is_void_v<std::invoke_result_t<Body&, T&>>
  common::Expected<void, PoisonError> with_lock(Body&& body) const {
    if (!lock_unpoisoned()) return common::Unexpected{PoisonError{}};
    try {
      body(value_);
    } catch (...) {
      poisoned_ = true;
      mutex_.unlock();
      throw;
    }
    mutex_.unlock();
    return {};
  }

  // For diagnostics only: the value, read without taking the lock.
  const T& unguarded_value() const noexcept { return value_; }

 private:
  // Takes the lock, unless an earlier holder poisoned it: then the mark is
  // cleared, the lock released, and false returned.
  bool lock_unpoisoned() const {
    mutex_.lock();
    if (!poisoned_) return true;
    poisoned_ = false;
    mutex_.unlock();
    return false;
  }

  mutable std::mutex mutex_;
  mutable bool poisoned_ = false;  // guarded by mutex_
  mutable T value_;
};

}  // namespace velloc
