/*
 * Decodes UTF-8 without failing on bad input, and builds lossy conversion, whitespace splitting
 * and scalar counting on that one decoder. Each caller reads one scalar and then advances by its
 * length, which is at least one byte, so the loops end on any input. A strict decimal parser for
 * 32-bit integers stands beside them.
 */
#include "velloc/text.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

namespace velloc {
namespace {

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// An invalid sequence takes its lead byte and every continuation byte that
// still fits a valid sequence, so the next attempt starts at the first byte
// that broke it.
Utf8Scalar next_utf8_scalar(std::string_view bytes) noexcept {
  constexpr Utf8Scalar invalid_lead{U'\uFFFD', 1};
  const auto byte_at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  // The input must not be empty; the callers check that before each call.
  const std::uint8_t lead = byte_at(0);
  if (lead < 0x80) return {lead, 1};

  std::size_t length = 0;
  std::uint8_t second_low = 0x80, second_high = 0xBF;  // the second byte's range narrows for some leads
  char32_t value = 0;
  // C0 and C1 are left out because they could encode only values that fit in one byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
    if (lead == 0xED) second_high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    if (lead == 0xF0) second_low = 0x90;   // no overlong forms
    if (lead == 0xF4) second_high = 0x8F;  // nothing above U+10FFFF
  } else {
    return invalid_lead;
  }

  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t low = i == 1 ? second_low : 0x80;
    const std::uint8_t high = i == 1 ? second_high : 0xBF;
    // The length returned is the number of bytes accepted so far. E2 82 followed by "A" stops at i
    // = 2, gives one replacement for two bytes, and "A" is read next.
    if (i >= bytes.size() || byte_at(i) < low || byte_at(i) > high) return {U'\uFFFD', i};
    // Each continuation byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to
    // 0x20AC.
    value = (value << 6) | (byte_at(i) & 0x3Fu);
  }
  return {value, length};
}

std::string from_utf8_lossy(std::string_view bytes) {
  std::string text;
  // Enough for valid input. Invalid bytes can need more, since a replacement takes three bytes,
  // and the string then grows.
  text.reserve(bytes.size());
  auto out = std::back_inserter(text);
  while (!bytes.empty()) {
    const Utf8Scalar scalar = next_utf8_scalar(bytes);
    out = write_utf8(scalar.value, out);
    bytes.remove_prefix(scalar.length);
  }
  return text;
}

std::size_t decode_utf8_lossy(std::string_view bytes, std::span<char32_t> scalars) noexcept {
  std::size_t count = 0;
  // Stops at whichever ends first, so text beyond the buffer is dropped without notice and the
  // count never exceeds its size.
  for (; count < scalars.size() && !bytes.empty(); ++count) {
    const Utf8Scalar scalar = next_utf8_scalar(bytes);
    scalars[count] = scalar.value;
    bytes.remove_prefix(scalar.length);
  }
  return count;
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t piece_start = 0;
  std::size_t position = 0;
  while (position < text.size()) {
    const Utf8Scalar scalar = next_utf8_scalar(text.substr(position));
    if (is_whitespace(scalar.value)) {
      // The test skips empty pieces at the start and between neighbouring spaces. Pieces are cut
      // from the original bytes, so invalid sequences stay as they were.
      if (position > piece_start) pieces.emplace_back(text.substr(piece_start, position - piece_start));
      piece_start = position + scalar.length;
    }
    position += scalar.length;
  }
  // The last piece has no space after it to end it. Text that ends in whitespace leaves
  // piece_start equal to position and adds nothing.
  if (position > piece_start) pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

std::optional<std::int32_t> parse_decimal_i32(std::string_view word) noexcept {
  const bool negative = word.starts_with('-');
  // One sign is removed at most, so "+-1" fails at the digit check.
  if (negative || word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  // Accumulated as a negative value, whose range reaches INT32_MIN.
  std::int64_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 - (c - '0');
    // Checked after every digit, which keeps the value far from the 64-bit limits however long the
    // word is, while leading zeros cost nothing.
    if (value < INT32_MIN) return std::nullopt;
  }
  if (!negative) {
    // "2147483648" passes the loop as INT32_MIN and is turned away here; with a minus sign it is
    // accepted.
    if (-value > INT32_MAX) return std::nullopt;
    value = -value;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace velloc
