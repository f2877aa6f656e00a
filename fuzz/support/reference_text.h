#pragma once

// Text conversions written again from their rules, by other means than the
// code under test, for the harnesses to compare it with.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// The well-formed UTF-8 byte sequences (the Unicode standard's table of
// them): each row gives the range of each byte.
struct ByteRange {
  std::uint8_t low;
  std::uint8_t high;
};
struct WellFormedRow {
  std::size_t length;
  ByteRange bytes[4];
};
inline constexpr WellFormedRow well_formed[] = {
    {1, {{0x00, 0x7F}}},
    {2, {{0xC2, 0xDF}, {0x80, 0xBF}}},
    {3, {{0xE0, 0xE0}, {0xA0, 0xBF}, {0x80, 0xBF}}},
    {3, {{0xE1, 0xEC}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {3, {{0xED, 0xED}, {0x80, 0x9F}, {0x80, 0xBF}}},
    {3, {{0xEE, 0xEF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF0, 0xF0}, {0x90, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF1, 0xF3}, {0x80, 0xBF}, {0x80, 0xBF}, {0x80, 0xBF}}},
    {4, {{0xF4, 0xF4}, {0x80, 0x8F}, {0x80, 0xBF}, {0x80, 0xBF}}},
};

inline constexpr char32_t replacement_character = U'\uFFFD';

struct ReferenceCharacter {
  char32_t scalar;         // U+FFFD for an ill-formed part
  std::string_view bytes;  // what it was read from
  bool replaced;
};

// Every well-formed sequence as its scalar value, and every maximal subpart
// of an ill-formed one (the longest start of a well-formed sequence found
// there, at least one byte) as one U+FFFD.
inline std::vector<ReferenceCharacter> reference_decode(std::string_view bytes) {
  std::vector<ReferenceCharacter> characters;
  std::size_t position = 0;
  while (position < bytes.size()) {
    std::size_t longest_start = 0;
    const WellFormedRow* whole = nullptr;
    for (const WellFormedRow& row : well_formed) {
      std::size_t matched = 0;
      while (matched < row.length && position + matched < bytes.size()) {
        const auto byte = static_cast<std::uint8_t>(bytes[position + matched]);
        if (byte < row.bytes[matched].low || byte > row.bytes[matched].high) break;
        ++matched;
      }
      if (matched == row.length) whole = &row;
      longest_start = std::max(longest_start, matched);
    }
    if (whole != nullptr) {
      static constexpr std::uint8_t lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
      char32_t scalar = static_cast<std::uint8_t>(bytes[position]) & lead_bits[whole->length];
      for (std::size_t i = 1; i < whole->length; ++i) {
        scalar = scalar * 64 + (static_cast<std::uint8_t>(bytes[position + i]) - 0x80u);
      }
      characters.push_back({scalar, bytes.substr(position, whole->length), false});
      position += whole->length;
    } else {
      const std::size_t length = std::max<std::size_t>(longest_start, 1);
      characters.push_back({replacement_character, bytes.substr(position, length), true});
      position += length;
    }
  }
  return characters;
}

inline std::string encode_utf8(char32_t scalar) {
  std::string bytes;
  if (scalar < 0x80) {
    bytes += static_cast<char>(scalar);
  } else if (scalar < 0x800) {
    bytes += static_cast<char>(0xC0 | (scalar >> 6));
    bytes += static_cast<char>(0x80 | (scalar & 0x3F));
  } else if (scalar < 0x10000) {
    bytes += static_cast<char>(0xE0 | (scalar >> 12));
    bytes += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (scalar & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (scalar >> 18));
    bytes += static_cast<char>(0x80 | ((scalar >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((scalar >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (scalar & 0x3F));
  }
  return bytes;
}

inline std::string reference_lossy(std::string_view bytes) {
  std::string text;
  for (const ReferenceCharacter& character : reference_decode(bytes)) {
    if (character.replaced) {
      text += encode_utf8(replacement_character);
    } else {
      text += character.bytes;
    }
  }
  return text;
}

// The White_Space property, from the Unicode character database's PropList.
inline bool reference_white_space(char32_t scalar) {
  static constexpr struct {
    char32_t first, last;
  } white_space_ranges[] = {
      {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
      {0x2028, 0x2028}, {0x2029, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
  };
  return std::any_of(std::begin(white_space_ranges), std::end(white_space_ranges),
                     [&](const auto& range) { return scalar >= range.first && scalar <= range.last; });
}

// The pieces of valid UTF-8 text between runs of white space.
inline std::vector<std::string> reference_split(std::string_view text) {
  std::vector<std::string> pieces;
  std::string piece;
  for (const ReferenceCharacter& character : reference_decode(text)) {
    if (reference_white_space(character.scalar)) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += character.bytes;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

// Text as a log record shows it: the C0 controls and DEL as \xHH, the C1
// controls, the Bidi_Control property (from the Unicode character
// database's PropList) and the line and paragraph separators as \uHHHH,
// every other character as from_utf8_lossy reads it.
inline std::string reference_log_text(std::string_view bytes) {
  static constexpr struct {
    char32_t first, last;
  } four_digit_ranges[] = {
      {0x0080, 0x009F}, {0x061C, 0x061C}, {0x200E, 0x200F}, {0x2028, 0x2029}, {0x202A, 0x202E}, {0x2066, 0x2069},
  };
  constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (const ReferenceCharacter& character : reference_decode(bytes)) {
    const char32_t c = character.scalar;
    if (c < 0x20 || c == 0x7F) {
      text += {'\\', 'x', digits[c / 16], digits[c % 16]};
    } else if (std::any_of(std::begin(four_digit_ranges), std::end(four_digit_ranges),
                           [&](const auto& range) { return c >= range.first && c <= range.last; })) {
      text += {'\\', 'u', digits[c / 4096], digits[c / 256 % 16], digits[c / 16 % 16], digits[c % 16]};
    } else {
      text += character.replaced ? encode_utf8(replacement_character) : std::string(character.bytes);
    }
  }
  return text;
}

}  // namespace fuzz
