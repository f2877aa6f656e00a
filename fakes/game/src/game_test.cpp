// The fake game from the game directory this test runs in: its modules, its
// code at the game's offsets and what it shows of its state.

#include "fakes/game.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "hooking/decoder.h"
#include "hooking/hook.h"
#include "layout.h"
#include "platform/module.h"

namespace {

namespace engine = corvane::offsets::engine;
namespace server = corvane::offsets::server;

std::vector<std::uint8_t> bytes_at(std::uintptr_t address, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), count);
  return bytes;
}

std::string tag_of(const std::array<std::uint8_t, 16>& tag) {
  return std::string(reinterpret_cast<const char*>(tag.data()), strnlen(reinterpret_cast<const char*>(tag.data()), 16));
}

class FakeGame : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = fakes::Game::load(platform::executable_path()->parent_path());
    ASSERT_TRUE(loaded) << loaded.error();
    game_.emplace(*loaded);
  }

  std::uintptr_t engine_at(std::uintptr_t offset) const { return game_->engine_base() + offset; }
  std::uintptr_t server_at(std::uintptr_t offset) const { return game_->server_base() + offset; }
  engine::CreateFakeClientFn create_fake_client() const { return engine::create_fake_client.at(game_->engine_base()); }
  server::PlayerByIndexFn player_by_index() const { return server::player_by_index.at(game_->server_base()); }
  void* spawn_bot(const char* name, std::int32_t team) const {
    return create_fake_client()(engine::server.at(game_->engine_base()), name, "", "", team, 0);
  }

  std::optional<fakes::Game> game_;
};

TEST_F(FakeGame, LoadsFourDistinctModules) {
  EXPECT_NE(game_->engine_base(), 0u);
  EXPECT_NE(game_->server_base(), game_->engine_base());
  EXPECT_NE(game_->client_base(), game_->matsys_base());
  EXPECT_NE(game_->client_base(), game_->engine_base());
}

// The first RIP-relative operand among the function's first instructions,
// as the address it reaches; nothing when none comes before the function
// returns or jumps away.
std::optional<std::uintptr_t> first_rip_relative_target(std::uintptr_t function) {
  std::uintptr_t address = function;
  for (int count = 0; count < 16; ++count) {
    const auto instruction = hooking::decode(bytes_at(address, hooking::max_instruction_length), address);
    if (!instruction) return std::nullopt;
    const std::uintptr_t next = address + instruction->length;
    if (instruction->rip_displacement_offset) {
      std::int32_t displacement = 0;
      std::memcpy(&displacement, reinterpret_cast<const void*>(address + *instruction->rip_displacement_offset),
                  sizeof displacement);
      return next + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
    }
    if (instruction->ends_flow) return std::nullopt;
    address = next;
  }
  return std::nullopt;
}

TEST_F(FakeGame, HookTargetsOpenWithHotPatchSpaceAndACompilerStylePrologue) {
  const std::vector<std::uint8_t> hot_patch_nop(fakes::layout::hot_patch_nop.begin(),
                                                fakes::layout::hot_patch_nop.end());
  const std::size_t nop = hot_patch_nop.size();
  const std::uintptr_t connect = engine_at(engine::some_sub_func_connect.offset);
  const std::uintptr_t usercmd = server_at(server::some_run_usercmd_func.offset);
  EXPECT_EQ(bytes_at(connect, nop), hot_patch_nop);
  EXPECT_EQ(bytes_at(usercmd, nop), hot_patch_nop);
  // lea rax, [rip + d32]; push rbx; sub rsp, 0x20
  EXPECT_EQ(bytes_at(connect + nop, 3), (std::vector<std::uint8_t>{0x48, 0x8D, 0x05}));
  EXPECT_EQ(bytes_at(connect + nop + 7, 5), (std::vector<std::uint8_t>{0x53, 0x48, 0x83, 0xEC, 0x20}));
  // push rbp; mov rbp, rsp; sub rsp, 0x20
  EXPECT_EQ(bytes_at(usercmd + nop, 8), (std::vector<std::uint8_t>{0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20}));
}

TEST_F(FakeGame, TheGamesFunctionsReachItsObjectsThroughRipRelativeOperands) {
  namespace layout = fakes::layout;
  struct Case {
    const char* function;
    std::uintptr_t address;
    std::uintptr_t object;
  };
  const Case cases[] = {
      {"SomeSubFunc_Connect", engine_at(engine::some_sub_func_connect.offset), engine_at(engine::client_array.offset)},
      {"create_fake_client", engine_at(engine::create_fake_client.offset), engine_at(engine::server.offset)},
      {"client_fully_connected", server_at(server::client_fully_connected.offset),
       server_at(layout::server::engine_base.offset)},
      {"player_by_index", server_at(server::player_by_index.offset), server_at(layout::server::players)},
      {"SomeRunUsercmdFunc", server_at(server::some_run_usercmd_func.offset),
       server_at(layout::server::last_usercmd_flag.offset)},
      {"run_null_command", server_at(server::run_null_command.offset), server_at(layout::server::players)},
  };
  for (const Case& function : cases) {
    EXPECT_EQ(first_rip_relative_target(function.address), function.object) << function.function;
  }
}

TEST_F(FakeGame, EngineKnowsItsSlotsThroughGameClientsAndNumbersTheirEdicts) {
  EXPECT_EQ(*reinterpret_cast<const std::uintptr_t*>(engine_at(engine::game_clients.offset)),
            engine_at(engine::client_array.offset));
  const auto* last_slot =
      reinterpret_cast<const std::byte*>(engine_at(engine::client_array.offset) + 31 * engine::client_stride);
  EXPECT_EQ(engine::client::edict.read(last_slot), 32);
}

TEST_F(FakeGame, CreateFakeClientTakesAFreeSlotAndRunsTheConnectFunction) {
  ASSERT_TRUE(game_->connect_human("Human", 3).has_value());
  EXPECT_EQ(game_->connect_calls(), 1u);

  void* bot = spawn_bot("Botty", 2);

  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bot), engine_at(engine::client_array.offset) + engine::client_stride);
  EXPECT_EQ(game_->connect_calls(), 2u);
  const fakes::ClientSlot slot = *game_->slot(1);
  EXPECT_EQ(slot.name, "Botty");
  EXPECT_TRUE(slot.bot);
  EXPECT_EQ(slot.team, 2);
  EXPECT_EQ(slot.signon, 2) << "Connected, by the connect function";
  EXPECT_FALSE(slot.has_player) << "until the plugin completes its connection";
}

TEST_F(FakeGame, CreateFakeClientRefusesAnotherServerObjectAndAFullServer) {
  EXPECT_EQ(create_fake_client()(nullptr, "Nobody", "", "", 2, 0), nullptr);
  for (std::size_t n = 0; n < fakes::Game::slot_count; ++n) ASSERT_NE(spawn_bot("Bot", 2), nullptr) << n;
  EXPECT_EQ(spawn_bot("OneTooMany", 2), nullptr);
  EXPECT_FALSE(game_->connect_human("Late", 3).has_value());
  EXPECT_EQ(game_->connect_calls(), 32u);
}

TEST_F(FakeGame, ClientFullyConnectedMakesTheSlotFullAndItsPlayerExist) {
  void* bot = spawn_bot("Botty", 3);
  std::memcpy(engine::client::clan_tag.in(static_cast<std::byte*>(bot)).data(), "BOT", 3);
  EXPECT_EQ(player_by_index()(1), nullptr);

  server::client_fully_connected.at(game_->server_base())(nullptr, 1, true);

  EXPECT_EQ(game_->slot(0)->signon, 8);
  auto* player = static_cast<std::byte*>(player_by_index()(1));
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(server::player::index.read(player), 1u);
  EXPECT_EQ(server::player::team.read(player), 3);
  EXPECT_EQ(tag_of(game_->slot(0)->player_tag), "BOT") << "the client's tag goes with it";
}

TEST_F(FakeGame, PlayerByIndexGivesNullWithoutAPlayer) {
  ASSERT_TRUE(game_->connect_human("Human", 2).has_value());
  for (const std::int32_t index : {0, 2, 32, 33, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(player_by_index()(index), nullptr) << index;
  }
  EXPECT_NE(player_by_index()(1), nullptr);
}

TEST_F(FakeGame, NullCommandsAreCountedPerPlayer) {
  ASSERT_TRUE(game_->connect_human("A", 2).has_value());
  ASSERT_TRUE(game_->connect_human("B", 3).has_value());
  const auto run_null_command = server::run_null_command.at(game_->server_base());

  run_null_command(player_by_index()(2));
  run_null_command(player_by_index()(2));
  run_null_command(player_by_index()(1));
  run_null_command(nullptr);

  EXPECT_EQ(game_->slot(0)->null_commands, 1u);
  EXPECT_EQ(game_->slot(1)->null_commands, 2u);
  EXPECT_EQ(game_->stray_null_commands(), 1u);
}

TEST_F(FakeGame, EachTickCallsTheUserCommandFunctionWithItsFlag) {
  EXPECT_EQ(game_->run_tick(7), 1u);
  EXPECT_EQ(game_->run_tick(0xFF), 2u);
  EXPECT_EQ(game_->usercmd_calls(), 2u);
  EXPECT_EQ(game_->last_usercmd_flag(), 0xFF);
}

TEST_F(FakeGame, HumansConnectFullyAndLeave) {
  ASSERT_EQ(game_->connect_human("First", 2), 0u);
  ASSERT_EQ(game_->connect_human("Second", 3), 1u);

  const fakes::ClientSlot second = *game_->slot(1);
  EXPECT_EQ(second.name, "Second");
  EXPECT_EQ(second.signon, 8);
  EXPECT_FALSE(second.bot);
  EXPECT_TRUE(second.has_player);

  EXPECT_TRUE(game_->disconnect(0));
  EXPECT_EQ(game_->slot(0)->signon, 0);
  EXPECT_FALSE(game_->slot(0)->has_player);
  EXPECT_EQ(game_->connect_human("Third", 2), 0u) << "the freed slot is taken again";
  EXPECT_FALSE(game_->disconnect(32));
  EXPECT_FALSE(game_->slot(32).has_value());
}

TEST_F(FakeGame, LongNamesAreCutToTheEnginesNameField) {
  ASSERT_TRUE(game_->connect_human(std::string(100, 'n'), 2).has_value());
  EXPECT_EQ(game_->slot(0)->name, std::string(63, 'n'));
}

TEST_F(FakeGame, SlotTableShowsEverySlotAndFoldsRunsOfFreeOnes) {
  ASSERT_TRUE(game_->connect_human("Human", 3).has_value());
  void* bot = spawn_bot("Botty", 2);
  std::memcpy(engine::client::clan_tag.in(static_cast<std::byte*>(bot)).data(), "\xE9t\x01", 3);
  ASSERT_TRUE(game_->connect_human("Gap", 2).has_value());
  ASSERT_TRUE(game_->connect_human("Last", 2).has_value());
  for (std::size_t n = 4; n < 31; ++n) ASSERT_NE(spawn_bot("Filler", 2), nullptr);
  ASSERT_TRUE(game_->disconnect(2));
  for (std::size_t n = 4; n < 30; ++n) ASSERT_TRUE(game_->disconnect(n));

  std::istringstream table(game_->slot_table());
  std::vector<std::string> lines;
  for (std::string line; std::getline(table, line);) lines.push_back(line);

  EXPECT_EQ(lines,
            (std::vector<std::string>{
                " slot  name                  team  signon       bot  client tag        player tag        null cmds",
                "    0  Human                    3  Full         no                                       0",
                "    1  Botty                    2  Connected    yes  \xC3\xA9t.               -                 -",
                "    2  (free)",
                "    3  Last                     2  Full         no                                       0",
                " 4-29  (free)",
                "   30  Filler                   2  Connected    yes                    -                 -",
                "   31  (free)",
            }));
}

// What the plugin's hooks will do to the two hook targets: relocate their
// first instructions (one RIP-relative) into a trampoline that still works.
struct Hooked {
  static inline std::optional<hooking::InlineHook> connect;
  static inline std::optional<hooking::InlineHook> usercmd;
  static inline int connect_calls = 0;
  static inline int usercmd_calls = 0;

  static std::uintptr_t PLATFORM_MSABI on_connect(void* client, void* context) {
    ++connect_calls;
    return connect->original<engine::ConnectFn>()(client, context);
  }
  static std::uintptr_t PLATFORM_MSABI on_usercmd(std::uint8_t flag) {
    ++usercmd_calls;
    return usercmd->original<server::RunUsercmdFn>()(flag);
  }
};

TEST_F(FakeGame, HookTargetsStillRunThroughTheirTrampolines) {
  auto connect = hooking::InlineHook::create(reinterpret_cast<void*>(engine_at(engine::some_sub_func_connect.offset)),
                                             reinterpret_cast<void*>(&Hooked::on_connect));
  auto usercmd = hooking::InlineHook::create(reinterpret_cast<void*>(server_at(server::some_run_usercmd_func.offset)),
                                             reinterpret_cast<void*>(&Hooked::on_usercmd));
  ASSERT_TRUE(connect) << hooking::describe(connect.error());
  ASSERT_TRUE(usercmd) << hooking::describe(usercmd.error());
  Hooked::connect.emplace(std::move(*connect));
  Hooked::usercmd.emplace(std::move(*usercmd));
  ASSERT_TRUE(Hooked::connect->enable());
  ASSERT_TRUE(Hooked::usercmd->enable());

  ASSERT_NE(spawn_bot("Botty", 2), nullptr);
  EXPECT_EQ(Hooked::connect_calls, 1);
  EXPECT_EQ(game_->connect_calls(), 1u);
  EXPECT_EQ(game_->slot(0)->signon, 2) << "the engine's own connect function ran";

  EXPECT_EQ(game_->run_tick(5), 1u);
  EXPECT_EQ(game_->run_tick(6), 2u);
  EXPECT_EQ(Hooked::usercmd_calls, 2);
  EXPECT_EQ(game_->last_usercmd_flag(), 6);
}

TEST_F(FakeGame, AFunctionOpenedWithAShortJumpStillRunsButRefusesAHook) {
  const std::uintptr_t usercmd = server_at(server::some_run_usercmd_func.offset);
  const std::uintptr_t connect = engine_at(engine::some_sub_func_connect.offset);
  ASSERT_TRUE(game_->open_with_short_jump(usercmd));
  ASSERT_TRUE(game_->open_with_short_jump(connect));

  EXPECT_EQ(bytes_at(usercmd, 2), (std::vector<std::uint8_t>{0xEB, 0x00}));
  EXPECT_EQ(game_->run_tick(3), 1u);
  EXPECT_EQ(game_->last_usercmd_flag(), 3);
  ASSERT_NE(spawn_bot("Botty", 2), nullptr);
  EXPECT_EQ(game_->slot(0)->signon, 2) << "the connect function, with its RIP-relative load, still ran";

  for (const std::uintptr_t target : {usercmd, connect}) {
    const auto hook =
        hooking::InlineHook::create(reinterpret_cast<void*>(target), reinterpret_cast<void*>(&Hooked::on_usercmd));
    ASSERT_FALSE(hook);
    EXPECT_EQ(hook.error().kind, hooking::HookError::Kind::FunctionTooShort);
  }
}

}  // namespace
