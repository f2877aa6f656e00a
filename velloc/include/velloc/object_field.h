#pragma once

// Reading and writing fields of engine and game objects at byte offsets.
// Such fields may sit at any alignment, so every access copies bytes instead
// of casting pointers.

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace velloc {

template <class T>
T read_field(const std::byte* object, std::size_t offset) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, object + offset, sizeof value);
  return value;
}

template <class T>
void write_field(std::byte* object, std::size_t offset, const T& value) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(object + offset, &value, sizeof value);
}

}  // namespace velloc
