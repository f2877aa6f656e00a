/*
 * Carries either a success value or an error in one return object, so a caller tests has_value()
 * or the bool conversion before it touches either half. A failure enters through Unexpected, whose
 * own type may differ from E as long as E can be built from it. The general form stores both
 * halves in a variant, and reading the wrong one throws std::bad_variant_access; the void form
 * keeps a flag beside the error and only asserts.
 */
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

// The error half of an Expected, spelled at the point of failure:
// `return Unexpected{Error::Kind};`
template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected(E) -> Unexpected<E>;

// A value or an error, for operations that fail for ordinary reasons.
// The result must be looked at.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  // Implicit, so that a function can return a plain T. The alternative is picked by index, which
  // keeps value and error apart even if T and E are the same type.
  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G> unexpected) : state_(std::in_place_index<1>, std::move(unexpected.error)) {}

  bool has_value() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G> unexpected) : error_(std::move(unexpected.error)), failed_(true) {}

  bool has_value() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return has_value(); }
  const E& error() const {
    assert(failed_);
    return error_;
  }

 private:
  E error_{};
  bool failed_ = false;
};

}  // namespace common
