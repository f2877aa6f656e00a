#include "structs/field.h"

#include <cstdint>
#include <string>

#include "velloc/text.h"

namespace corvane::structs {
namespace {

// The scalar value starting at `text[position]` of valid UTF-8, and where the
// next one starts.
char32_t next_scalar(std::string_view text, std::size_t& position) {
  const auto lead = static_cast<std::uint8_t>(text[position++]);
  std::size_t continuation = 0;
  char32_t value = lead;
  if (lead >= 0xF0) {
    continuation = 3;
    value = lead & 0x07u;
  } else if (lead >= 0xE0) {
    continuation = 2;
    value = lead & 0x0Fu;
  } else if (lead >= 0xC0) {
    continuation = 1;
    value = lead & 0x1Fu;
  }
  for (; continuation > 0; --continuation) {
    value = (value << 6) | (static_cast<std::uint8_t>(text[position++]) & 0x3Fu);
  }
  return value;
}

}  // namespace

void write_clan_tag(std::byte* field, std::size_t size, std::string_view tag) {
  // Invalid bytes count as one U+FFFD character each, like everywhere else
  // the game's text is read.
  const std::string text = velloc::from_utf8_lossy(tag);
  std::size_t position = 0;
  for (std::size_t index = 0; index < size && position < text.size(); ++index) {
    field[index] = static_cast<std::byte>(next_scalar(text, position) & 0xFFu);
  }
}

}  // namespace corvane::structs
