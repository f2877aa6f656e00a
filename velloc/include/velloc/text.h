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

// `bytes` as UTF-8, with every maximal invalid subsequence replaced by one
// U+FFFD (the Unicode standard's recommended practice).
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
