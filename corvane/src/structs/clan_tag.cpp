#include "structs/clan_tag.h"

#include <algorithm>
#include <array>

#include "velloc/text.h"

namespace corvane::structs {

void write_clan_tag(std::span<std::byte> field, std::string_view tag) {
  // Invalid bytes count as one U+FFFD character each, like everywhere else
  // the game's text is read.
  std::array<char32_t, max_clan_tag_size> characters{};
  const std::size_t count =
      velloc::decode_utf8_lossy(tag, std::span(characters).first(std::min(field.size(), characters.size())));
  for (std::size_t index = 0; index < count; ++index) field[index] = static_cast<std::byte>(characters[index] & 0xFFu);
}

}  // namespace corvane::structs
