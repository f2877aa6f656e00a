#pragma once

// Writing clan tags into the game's tag fields.

#include <cstddef>
#include <span>
#include <string_view>

namespace corvane::structs {

// The game's tag fields hold 16 bytes.
inline constexpr std::size_t max_clan_tag_size = 16;

// Stores the low 8 bits of each character (Unicode scalar value) of `tag`
// into the tag field, one byte per character. A longer tag is cut to the
// field's size in characters; bytes after the last one written keep what
// they held, and no terminator is added. The field holds at most
// max_clan_tag_size bytes. Allocates nothing: the connect hook writes tags on
// the game's thread.
void write_clan_tag(std::span<std::byte> field, std::string_view tag);

}  // namespace corvane::structs
