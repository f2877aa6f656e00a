/*
 * Reads a player entity's index and team and writes its clan tag, at the offsets of the layout
 * given to from_addr(), which yields no view for null.
 */
#include "structs/cbaseplayer.h"

#include "structs/clan_tag.h"

namespace corvane {

static_assert(decltype(offsets::PlayerLayout::clan_tag)::size <= structs::max_clan_tag_size);

std::optional<CbasePlayer> CbasePlayer::from_addr(void* address, const offsets::PlayerLayout& layout) noexcept {
  if (address == nullptr) return std::nullopt;
  return CbasePlayer(static_cast<std::byte*>(address), layout);
}

std::uint32_t CbasePlayer::get_index() const noexcept { return layout_.index.read(inner_); }

std::int32_t CbasePlayer::get_team() const noexcept { return layout_.team.read(inner_); }

// Const covers the view alone: the entity's memory does change.
void CbasePlayer::set_clan_tag(std::string_view tag) const {
  structs::write_clan_tag(layout_.clan_tag.in(inner_), tag);
}

}  // namespace corvane
