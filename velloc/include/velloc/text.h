#pragma once

// Text from the engine and the game arrives as bytes that should be UTF-8
// but need not be.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velloc {

// The Unicode scalar value at the start of `bytes` (not empty) read as
// UTF-8, and how many bytes it takes. A maximal invalid subsequence (the
// Unicode standard's recommended practice) reads as one U+FFFD.
struct Utf8Scalar {
  char32_t value;
  std::size_t length;  // at least 1
};
Utf8Scalar next_utf8_scalar(std::string_view bytes) noexcept;

// Writes the Unicode scalar value `scalar` through `out` as UTF-8.
template <class Out>
Out write_utf8(char32_t scalar, Out out) {
  const auto put = [&out](char32_t code_unit) { *out++ = static_cast<char>(code_unit); };
  if (scalar < 0x80) {
    put(scalar);
  } else if (scalar < 0x800) {
    put(0xC0 | (scalar >> 6));
    put(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    put(0xE0 | (scalar >> 12));
    put(0x80 | ((scalar >> 6) & 0x3F));
    put(0x80 | (scalar & 0x3F));
  } else {
    put(0xF0 | (scalar >> 18));
    put(0x80 | ((scalar >> 12) & 0x3F));
    put(0x80 | ((scalar >> 6) & 0x3F));
    put(0x80 | (scalar & 0x3F));
  }
  return out;
}

// The C0 controls, DEL and the C1 controls, which a terminal may take as
// commands and which could start a line of their own.
constexpr bool is_control(char32_t scalar) noexcept { return scalar < 0x20 || (scalar >= 0x7F && scalar < 0xA0); }

// The bidi controls (the Bidi_Control property: the marks, embeddings,
// overrides and isolates) and the line and paragraph separators, with which
// a text reorders or breaks the rest of its line in a terminal or viewer.
constexpr bool reorders_line(char32_t scalar) noexcept {
  return scalar == 0x061C || scalar == 0x200E || scalar == 0x200F || (scalar >= 0x2028 && scalar <= 0x202E) ||
         (scalar >= 0x2066 && scalar <= 0x2069);
}

// Whether a log record shows `scalar` as an escape.
constexpr bool shown_as_escape(char32_t scalar) noexcept { return is_control(scalar) || reorders_line(scalar); }

// Writes `bytes` through `out` as from_utf8_lossy reads them, except that
// every scalar shown_as_escape is written as a visible escape: \x1b for the
// C0 controls and DEL, \u0085 or \u202e for the others. For text from the
// game on its way into a log record. A backslash stays as it is, so a name
// holding the text \x1b reads like an escape, but it is plain text and
// steers nothing. Allocates nothing.
template <class Out>
Out write_log_text(std::string_view bytes, Out out) {
  constexpr std::string_view hex_digits = "0123456789abcdef";
  while (!bytes.empty()) {
    const Utf8Scalar scalar = next_utf8_scalar(bytes);
    bytes.remove_prefix(scalar.length);
    if (!shown_as_escape(scalar.value)) {
      out = write_utf8(scalar.value, out);
      continue;
    }
    *out++ = '\\';
    *out++ = scalar.value < 0x80 ? 'x' : 'u';
    for (int shift = scalar.value < 0x80 ? 4 : 12; shift >= 0; shift -= 4) {
      *out++ = hex_digits[(scalar.value >> shift) & 0xF];
    }
  }
  return out;
}

// `bytes` as UTF-8, with every maximal invalid subsequence replaced by one
// U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);

// The first Unicode scalar values of `bytes` read as UTF-8, with one U+FFFD
// for every maximal invalid subsequence, as from_utf8_lossy counts them, up
// to as many as `scalars` holds; returns how many it wrote. Allocates nothing.
std::size_t decode_utf8_lossy(std::string_view bytes, std::span<char32_t> scalars) noexcept;

// The pieces of valid UTF-8 `text` between runs of Unicode whitespace
// (the White_Space property); leading, trailing and repeated whitespace
// yield no empty pieces.
std::vector<std::string> split_whitespace(std::string_view text);

// A whole word as a signed 32-bit decimal integer: an optional "+" or "-",
// then one or more ASCII digits and nothing else. Nothing when the word has
// any other form or its value does not fit.
std::optional<std::int32_t> parse_decimal_i32(std::string_view word) noexcept;

}  // namespace velloc
