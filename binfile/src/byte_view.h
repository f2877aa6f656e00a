/*
 * Decodes unsigned integers from a borrowed span, which must outlive the view, and answers a read
 * past the end with an empty optional.
 */
#pragma once

// Bounds-checked little-endian reads from a file's bytes.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace binfile {

class ByteView {
 public:
  explicit ByteView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::uint64_t size() const { return bytes_.size(); }

  bool contains(std::uint64_t offset, std::uint64_t size) const {
    // Subtracts rather than adds, so a huge offset cannot wrap: of 10 bytes, 4 at offset 8 fail
    // because only 2 remain.
    return offset <= bytes_.size() && size <= bytes_.size() - offset;
  }

  template <std::unsigned_integral T>
  std::optional<T> read(std::uint64_t offset) const {
    if (!contains(offset, sizeof(T))) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value = static_cast<T>(value | static_cast<T>(bytes_[offset + i]) << (8 * i));
    }
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

}  // namespace binfile
