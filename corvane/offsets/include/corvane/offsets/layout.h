#pragma once

// The layouts the views read: where each field of a client slot and of a
// player entity lies, and how far apart the client slots are. The known
// build's are compiled in; a game-data file may state another build's, value
// by value, under the names below.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/field.h"
#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"

namespace corvane::offsets {

struct ClientLayout {
  std::size_t stride;  // from one client slot to the next
  common::Field<std::uint16_t> edict;
  common::TextField<engine::client::name.size> name;
  common::Field<std::int32_t> signon;
  common::ByteArrayField<engine::client::clan_tag.size> clan_tag;
  common::Field<std::uint8_t> fake_player;  // bit 0 set for a bot

  bool operator==(const ClientLayout&) const = default;
};

struct PlayerLayout {
  common::Field<std::uint32_t> index;
  common::Field<std::int32_t> team;
  common::ByteArrayField<server::player::clan_tag.size> clan_tag;

  bool operator==(const PlayerLayout&) const = default;
};

inline constexpr ClientLayout known_client_layout{engine::client_stride,    engine::client::edict,
                                                  engine::client::name,     engine::client::signon,
                                                  engine::client::clan_tag, engine::client::fake_player};
inline constexpr PlayerLayout known_player_layout{server::player::index, server::player::team,
                                                  server::player::clan_tag};

// A stated player field must end within this many bytes of the entity: the
// server's entity has no row whose extent would bound it, and the known
// build's fields lie well inside.
inline constexpr std::size_t player_extent = 0x10000;
static_assert(server::player::clan_tag.end() <= player_extent);

// One value of a layout, as a game-data file names it: the known build's
// value and, for a field, the bytes it spans (none for the stride).
struct LayoutValue {
  std::string_view name;
  std::size_t known;
  std::size_t size;
};

// In the order the layout is made from them.
inline constexpr std::array<LayoutValue, 6> client_layout_values{{
    {"client_stride", known_client_layout.stride, 0},
    {"client.edict", known_client_layout.edict.offset, sizeof(std::uint16_t)},
    {"client.name", known_client_layout.name.offset, known_client_layout.name.size},
    {"client.signon", known_client_layout.signon.offset, sizeof(std::int32_t)},
    {"client.clan_tag", known_client_layout.clan_tag.offset, known_client_layout.clan_tag.size},
    {"client.fake_player", known_client_layout.fake_player.offset, sizeof(std::uint8_t)},
}};
inline constexpr std::array<LayoutValue, 3> player_layout_values{{
    {"player.index", known_player_layout.index.offset, sizeof(std::uint32_t)},
    {"player.team", known_player_layout.team.offset, sizeof(std::int32_t)},
    {"player.clan_tag", known_player_layout.clan_tag.offset, known_player_layout.clan_tag.size},
}};

constexpr ClientLayout client_layout_from(const std::array<std::size_t, client_layout_values.size()>& values) {
  return {values[0], {values[1]}, {values[2]}, {values[3]}, {values[4]}, {values[5]}};
}
constexpr PlayerLayout player_layout_from(const std::array<std::size_t, player_layout_values.size()>& values) {
  return {{values[0]}, {values[1]}, {values[2]}};
}

template <std::size_t N>
constexpr std::array<std::size_t, N> known_values(const std::array<LayoutValue, N>& values) {
  std::array<std::size_t, N> known{};
  for (std::size_t i = 0; i < N; ++i) known[i] = values[i].known;
  return known;
}
static_assert(client_layout_from(known_values(client_layout_values)) == known_client_layout);
static_assert(player_layout_from(known_values(player_layout_values)) == known_player_layout);

// The known build's fields each lie inside their object.
constexpr bool fields_fit(std::span<const LayoutValue> values, std::size_t extent) {
  for (const LayoutValue& value : values) {
    if (value.size != 0 && value.known + value.size > extent) return false;
  }
  return true;
}
static_assert(fields_fit(client_layout_values, known_client_layout.stride));
static_assert(fields_fit(player_layout_values, player_extent));

}  // namespace corvane::offsets
