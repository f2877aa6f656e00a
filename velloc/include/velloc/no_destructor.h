#pragma once

#include <utility>

namespace velloc {

// Storage for a process-lifetime global: constructed in place (at compile
// time where the type allows it) and never destroyed, so no global is torn
// down while a host or game thread may still use it at exit.
template <class T>
class NoDestructor {
 public:
  template <class... Args>
  constexpr explicit NoDestructor(Args&&... args) : value_(std::forward<Args>(args)...) {}
  constexpr ~NoDestructor() {}
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() noexcept { return value_; }
  const T& get() const noexcept { return value_; }
  T* operator->() noexcept { return &value_; }
  const T* operator->() const noexcept { return &value_; }
  T& operator*() noexcept { return value_; }
  const T& operator*() const noexcept { return value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace velloc
