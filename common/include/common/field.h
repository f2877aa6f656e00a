#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

namespace common {

// A field of a game object: its byte offset from the object's start and its
// type, written once, side by side. Game fields sit at any alignment (the
// player's clan tag starts at an odd offset), so every access copies bytes
// instead of casting pointers.
template <class T>
  requires std::is_trivially_copyable_v<T>
struct Field {
  using Type = T;

  std::size_t offset;

  constexpr std::size_t end() const noexcept { return offset + sizeof(T); }
  bool operator==(const Field&) const = default;

  T read(const std::byte* object) const noexcept {
    T value;
    std::memcpy(&value, object + offset, sizeof value);
    return value;
  }
  void write(std::byte* object, const T& value) const noexcept { std::memcpy(object + offset, &value, sizeof value); }
};

// A fixed-size array of bytes, such as a clan tag: no terminator required.
template <std::size_t Size>
struct ByteArrayField {
  static constexpr std::size_t size = Size;

  std::size_t offset;

  constexpr std::size_t end() const noexcept { return offset + Size; }
  bool operator==(const ByteArrayField&) const = default;

  std::span<std::byte, Size> in(std::byte* object) const noexcept {
    return std::span<std::byte, Size>(object + offset, Size);
  }
  std::span<const std::byte, Size> in(const std::byte* object) const noexcept {
    return std::span<const std::byte, Size>(object + offset, Size);
  }
};

// Text in a fixed-size field: the bytes up to the first zero byte, or every
// byte of the field when none of them is zero. Nothing after the field is
// ever read.
template <std::size_t Size>
struct TextField {
  static constexpr std::size_t size = Size;

  std::size_t offset;

  constexpr std::size_t end() const noexcept { return offset + Size; }
  bool operator==(const TextField&) const = default;

  std::string_view read(const std::byte* object) const noexcept {
    const char* text = reinterpret_cast<const char*>(object + offset);
    const void* zero = std::memchr(text, 0, Size);
    return std::string_view(text,
                            zero == nullptr ? Size : static_cast<std::size_t>(static_cast<const char*>(zero) - text));
  }
  std::span<std::byte, Size> in(std::byte* object) const noexcept {
    return std::span<std::byte, Size>(object + offset, Size);
  }
};

}  // namespace common
