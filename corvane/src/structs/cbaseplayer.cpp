#include "structs/cbaseplayer.h"

#include "corvane/offsets/server.h"
#include "structs/field.h"

namespace corvane {

namespace fields = offsets::server::player;
static_assert(fields::clan_tag_size <= structs::max_clan_tag_size);

std::optional<CbasePlayer> CbasePlayer::from_addr(void* address) noexcept {
  if (address == nullptr) return std::nullopt;
  return CbasePlayer(static_cast<std::byte*>(address));
}

std::uint32_t CbasePlayer::get_index() const noexcept {
  return structs::read_field<std::uint32_t>(inner_, fields::index);
}

std::int32_t CbasePlayer::get_team() const noexcept { return structs::read_field<std::int32_t>(inner_, fields::team); }

void CbasePlayer::set_clan_tag(std::string_view tag) const {
  structs::write_clan_tag(inner_ + fields::clan_tag, fields::clan_tag_size, tag);
}

}  // namespace corvane
