#include "structs/field.h"

#include <string>

#include "velloc/text.h"

namespace corvane::structs {

void write_clan_tag(std::byte* field, std::size_t size, std::string_view tag) {
  // Invalid bytes count as one U+FFFD character each, like everywhere else
  // the game's text is read.
  const std::u32string characters = velloc::decode_utf8_lossy(tag);
  for (std::size_t index = 0; index < size && index < characters.size(); ++index) {
    field[index] = static_cast<std::byte>(characters[index] & 0xFFu);
  }
}

}  // namespace corvane::structs
