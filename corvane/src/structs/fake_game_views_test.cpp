// The plugin's loaders and views against the fake game of the game directory
// this test runs in: they find its modules and read and write its objects
// where the game sees them.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "fakes/game.h"
#include "kq5dlls.h"
#include "platform/module.h"
#include "structs/cbaseclient.h"
#include "structs/cbaseplayer.h"

namespace {

namespace engine = corvane::offsets::engine;
namespace server = corvane::offsets::server;

// A full tag has no terminator, so the length is capped at 16: "BOT" gives 3 characters, a filled
// field all 16.
std::string tag_of(const std::array<std::uint8_t, 16>& tag) {
  return std::string(reinterpret_cast<const char*>(tag.data()), strnlen(reinterpret_cast<const char*>(tag.data()), 16));
}

TEST(FakeGameViews, PluginViewsReadAndWriteWhereTheGameSeesThem) {
  auto loaded = fakes::Game::load(platform::executable_path()->parent_path());
  ASSERT_TRUE(loaded) << loaded.error();
  std::optional<fakes::Game> game(*loaded);
  // Turns an offset within a module into its address in the loaded fake, to compare with the
  // pointers the loaders stored.
  const auto engine_at = [&](std::uintptr_t offset) { return game->engine_base() + offset; };
  const auto server_at = [&](std::uintptr_t offset) { return game->server_base() + offset; };

  corvane::SourceEngineData data;
  corvane::load_engine_dll(data, {});
  corvane::load_server_dll(data, {});
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(data.server), engine_at(engine::server.offset));
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(data.run_null_command), server_at(server::run_null_command.offset));

  // The human connects first and takes slot 0, so the bot lands in slot 1, which the checks below
  // read.
  ASSERT_TRUE(game->connect_human("Human", 3).has_value());
  static const char empty[] = "";
  void* bot = data.create_fake_client(data.server, "Botty", empty, empty, 2, 0);
  const auto client = corvane::CbaseClient::from_addr(bot);
  ASSERT_TRUE(client.has_value());
  client->set_clan_tag("BOT");
  data.client_fully_connected(nullptr, client->get_edict(), true);

  std::vector<std::string> names;
  // Runs until next() is empty, which also leaves the cursor at 0. The bot is listed only if its
  // signon reads as Full by now.
  while (const auto slot = data.client_array.next()) {
    if (slot->get_signon() == corvane::SignonState::Full) names.push_back(slot->get_name());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Human", "Botty"}));

  // Player indexes count from 1: index 2 is the bot in slot 1.
  const auto player = corvane::CbasePlayer::from_addr(data.player_by_index(2));
  ASSERT_TRUE(player.has_value());
  EXPECT_EQ(player->get_team(), 2);
  // The client and the player each have a tag field of their own, written through separate views.
  EXPECT_EQ(tag_of(game->slot(1)->client_tag), "BOT");
  // 17 characters for a 16-byte field: the final "G" is dropped and no terminator is stored.
  player->set_clan_tag("0123456789ABCDEFG");
  EXPECT_EQ(tag_of(game->slot(1)->player_tag), "0123456789ABCDEF");

  data.run_null_command(player->get_addr());
  EXPECT_EQ(game->slot(1)->null_commands, 1u);
}

}  // namespace
