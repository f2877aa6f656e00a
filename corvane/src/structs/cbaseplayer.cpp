#include "structs/cbaseplayer.h"

#include "corvane/offsets/server.h"
#include "structs/clan_tag.h"

namespace corvane {

namespace fields = offsets::server::player;
static_assert(fields::clan_tag.size <= structs::max_clan_tag_size);

std::optional<CbasePlayer> CbasePlayer::from_addr(void* address) noexcept {
  if (address == nullptr) return std::nullopt;
  return CbasePlayer(static_cast<std::byte*>(address));
}

std::uint32_t CbasePlayer::get_index() const noexcept { return fields::index.read(inner_); }

std::int32_t CbasePlayer::get_team() const noexcept { return fields::team.read(inner_); }

void CbasePlayer::set_clan_tag(std::string_view tag) const {
  structs::write_clan_tag(fields::clan_tag.in(inner_), tag);
}

}  // namespace corvane
