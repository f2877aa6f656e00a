/*
 * Checks the player view on a byte buffer in place of a server entity: values are copied in at
 * chosen offsets, read through the view, and the bytes around a written tag are inspected. One
 * test passes its own layout to show that no offset is fixed in the view.
 */
#include "structs/cbaseplayer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "corvane/offsets/server.h"

namespace {

namespace fields = corvane::offsets::server::player;
using corvane::CbasePlayer;

TEST(CbasePlayerView, NullAddressGivesNothing) { EXPECT_FALSE(CbasePlayer::from_addr(nullptr).has_value()); }

TEST(CbasePlayerView, ReadsIndexAndTeamAndWritesTheTagAtItsOddOffset) {
  alignas(16) std::array<std::byte, 0x2000> entity{};
  entity.fill(std::byte{0x5A});
  // As a signed number this would be -16, and the team below is negative, so mixing up the two
  // fields' signedness would show.
  const std::uint32_t index = 0xFFFFFFF0;
  const std::int32_t team = -3;
  std::memcpy(&entity[fields::index.offset], &index, sizeof index);
  std::memcpy(&entity[fields::team.offset], &team, sizeof team);
  const CbasePlayer player = *CbasePlayer::from_addr(entity.data());

  // 17 characters for 16 bytes: the G is dropped, and the bytes on both sides of the field must
  // keep 0x5A.
  player.set_clan_tag("0123456789ABCDEFG");

  EXPECT_EQ(player.get_addr(), entity.data());
  EXPECT_EQ(player.get_index(), 0xFFFFFFF0u);
  EXPECT_EQ(player.get_team(), -3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&entity[fields::clan_tag.offset]), 16), "0123456789ABCDEF");
  EXPECT_EQ(entity[fields::clan_tag.offset - 1], std::byte{0x5A});
  EXPECT_EQ(entity[fields::clan_tag.offset + 16], std::byte{0x5A});
}

TEST(CbasePlayerView, AResolvedLayoutMovesEveryField) {
  // Index, team and tag, in that order. 0x21 is not a multiple of four, so the team's read has to
  // cope with an unaligned address.
  const corvane::offsets::PlayerLayout layout{{0x10}, {0x21}, {0x1001}};
  std::array<std::byte, 0x2000> entity{};
  const std::uint32_t index = 7;
  const std::int32_t team = 3;
  std::memcpy(&entity[0x10], &index, sizeof index);
  std::memcpy(&entity[0x21], &team, sizeof team);
  const CbasePlayer player = *CbasePlayer::from_addr(entity.data(), layout);

  player.set_clan_tag("[CVN]");

  EXPECT_EQ(player.get_index(), 7u);
  EXPECT_EQ(player.get_team(), 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&entity[0x1001]), 5), "[CVN]");
  EXPECT_EQ(entity[fields::clan_tag.offset], std::byte{0}) << "not where the known build keeps it";
}

TEST(CbasePlayerView, ShortTagLeavesTheRestOfTheField) {
  std::array<std::byte, 0x2000> entity{};
  std::memcpy(&entity[fields::clan_tag.offset], "WXYZ", 4);
  CbasePlayer::from_addr(entity.data())->set_clan_tag("AB");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&entity[fields::clan_tag.offset]), 16),
            std::string("ABYZ\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

}  // namespace
