#pragma once

// Reading and writing game objects at byte offsets. Game fields may sit at
// any alignment, so every access copies bytes instead of casting pointers.

#include <cstddef>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace corvane::structs {

template <class T>
T read_field(const std::byte* object, std::size_t offset) noexcept {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, object + offset, sizeof value);
  return value;
}

// Stores the low 8 bits of each character (Unicode scalar value) of `tag`
// into the `size`-byte tag field, one byte per character. A longer tag is cut
// to its first `size` characters; bytes after the last one written keep what
// they held, and no terminator is added.
void write_clan_tag(std::byte* field, std::size_t size, std::string_view tag);

}  // namespace corvane::structs
