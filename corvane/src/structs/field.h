#pragma once

// Reading and writing game objects at byte offsets.

#include <cstddef>
#include <string_view>

#include "velloc/object_field.h"

namespace corvane::structs {

using velloc::read_field;

// Stores the low 8 bits of each character (Unicode scalar value) of `tag`
// into the `size`-byte tag field, one byte per character. A longer tag is cut
// to its first `size` characters; bytes after the last one written keep what
// they held, and no terminator is added. `size` is at most max_clan_tag_size.
// Allocates nothing: the connect hook writes tags on the game's thread.
// The game's tag fields hold 16 bytes.
inline constexpr std::size_t max_clan_tag_size = 16;

void write_clan_tag(std::byte* field, std::size_t size, std::string_view tag);

}  // namespace corvane::structs
