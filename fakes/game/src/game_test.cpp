// The fake game from the game directory this test runs in: its modules, its
// code at the game's offsets and what it shows of its state.

#include "fakes/game.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "binfile/binary_image.h"
#include "corvane/offsets/engine.h"
#include "corvane/offsets/modules.h"
#include "corvane/offsets/server.h"
#include "corvane/offsets/table.h"
#include "fakes/game_builds.h"
#include "fakes/offset_at.h"
#include "hooking/decoder.h"
#include "hooking/hook.h"
#include "layout.h"
#include "platform/module.h"

namespace {

namespace engine = corvane::offsets::engine;
namespace server = corvane::offsets::server;

// Copies memory of this process, so the whole range from address to address + count must be mapped
// and readable. The copy stays as it was even if a later hook or patch changes the code there.
std::vector<std::uint8_t> bytes_at(std::uintptr_t address, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::memcpy(bytes.data(), reinterpret_cast<const void*>(address), count);
  return bytes;
}

// A tag may fill all 16 bytes and then has no terminator, so the length is bounded by strnlen. A
// shorter tag ends at its first zero byte: "BOT" followed by zeros gives a string of three
// characters.
std::string tag_of(const std::array<std::uint8_t, 16>& tag) {
  return std::string(reinterpret_cast<const char*>(tag.data()), strnlen(reinterpret_cast<const char*>(tag.data()), 16));
}

// Loads the ordinary game from the test executable's own directory before each test. The tests
// count from zero, for example one connect call after the first client, so each needs a game that
// starts with empty slots and counters.
class FakeGame : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = fakes::Game::load(platform::executable_path()->parent_path());
    // A fatal failure here makes GoogleTest skip the test body, which is why the bodies
    // dereference game_ without checking it.
    ASSERT_TRUE(loaded) << loaded.error();
    game_.emplace(*loaded);
  }

  // Offsets in the tables count from a module's load address, which differs between runs, so the
  // base is added at each use.
  std::uintptr_t engine_at(std::uintptr_t offset) const { return game_->engine_base() + offset; }
  std::uintptr_t server_at(std::uintptr_t offset) const { return game_->server_base() + offset; }
  engine::CreateFakeClientFn create_fake_client() const {
    return fakes::at(engine::create_fake_client, game_->engine_base());
  }
  server::PlayerByIndexFn player_by_index() const { return fakes::at(server::player_by_index, game_->server_base()); }
  // Calls the engine's function directly rather than through fakes::Game, the way a caller outside
  // the game reaches it. The first argument must be the address of the engine's own server object,
  // since any other is refused. The result points at the client slot taken, or is null when none
  // is free.
  void* spawn_bot(const char* name, std::int32_t team) const {
    return create_fake_client()(fakes::at(engine::server, game_->engine_base()), name, "", "", team, 0);
  }

  // Empty until SetUp has loaded the game, since loading can fail and a constructor could not use
  // ASSERT_TRUE.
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
  // The limit of 16 instructions ends the walk in a long function without such an operand, so it
  // cannot run on through unrelated code.
  for (int count = 0; count < 16; ++count) {
    // The length of the next instruction is unknown before it is decoded, so the longest possible
    // one is read. These bytes may reach past the function's end but must still be readable.
    const auto instruction = hooking::decode(bytes_at(address, hooking::max_instruction_length), address);
    if (!instruction) return std::nullopt;
    // The processor counts a RIP-relative displacement from the end of the instruction, not from
    // its start. A 7-byte instruction at 0x1000 with displacement 0x20 reaches 0x1000 + 7 + 0x20 =
    // 0x1027.
    const std::uintptr_t next = address + instruction->length;
    if (instruction->rip_displacement_offset) {
      std::int32_t displacement = 0;
      std::memcpy(&displacement, reinterpret_cast<const void*>(address + *instruction->rip_displacement_offset),
                  sizeof displacement);
      // The displacement is signed, so it is widened as a signed value before the unsigned
      // addition. -16 then wraps around to next - 16; widened as unsigned 32-bit it would land
      // almost 4 GiB too high.
      return next + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
    }
    // Tested after the operand, so an instruction that both has a RIP-relative operand and ends
    // the flow still gives its target.
    if (instruction->ends_flow) return std::nullopt;
    address = next;
  }
  return std::nullopt;
}

// Pins the exact opening bytes of both hook targets, because a hook has to decode and move these
// instructions. The two prologues differ on purpose of coverage: one has a RIP-relative load that
// needs adjusting when moved, the other has none.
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
  // The lea is 7 bytes long: 3 of opcode and operand form, then a 4-byte displacement. The
  // displacement depends on where the object lies and is left out of the comparison, so the next
  // instruction is checked from nop + 7.
  EXPECT_EQ(bytes_at(connect + nop + 7, 5), (std::vector<std::uint8_t>{0x53, 0x48, 0x83, 0xEC, 0x20}));
  // push rbp; mov rbp, rsp; sub rsp, 0x20
  EXPECT_EQ(bytes_at(usercmd + nop, 8), (std::vector<std::uint8_t>{0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20}));
}

// Follows the displacement in each function's code and compares the address reached with the
// object's place in the same module. A displacement computed from the wrong point, or an object
// put elsewhere, shows up here as a wrong address.
TEST_F(FakeGame, TheGamesFunctionsReachItsObjectsThroughRipRelativeOperands) {
  namespace layout = fakes::layout;
  // One function and the object that its first RIP-relative operand must reach. The name serves
  // only to tell the cases apart in a failure message.
  struct Case {
    const char* function;
    std::uintptr_t address;
    std::uintptr_t object;
  };
  const Case cases[] = {
      {"SomeSubFunc_Connect", engine_at(engine::some_sub_func_connect.offset), engine_at(engine::client_array.offset)},
      {"create_fake_client", engine_at(engine::create_fake_client.offset), engine_at(engine::server.offset)},
      {"connect_human", engine_at(layout::engine::connect_human.offset), engine_at(engine::game_clients.offset)},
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

// game_clients holds a pointer to the slot array, so the value read there must equal the array's
// address in memory, base included, not its offset.
TEST_F(FakeGame, EngineKnowsItsSlotsThroughGameClientsAndNumbersTheirEdicts) {
  EXPECT_EQ(*reinterpret_cast<const std::uintptr_t*>(engine_at(engine::game_clients.offset)),
            engine_at(engine::client_array.offset));
  // The last of the 32 slots has index 31, and its edict number is one higher, 32. Edicts count
  // from 1 and slots from 0, as the player indexes in the tests below do.
  const auto* last_slot =
      reinterpret_cast<const std::byte*>(engine_at(engine::client_array.offset) + 31 * engine::client_stride);
  EXPECT_EQ(engine::client::edict.read(last_slot), 32);
}

// The human takes slot 0 first, so the bot must land in slot 1, exactly one stride behind the
// array's start. The count of connect calls rises from 1 to 2, which shows that bots and humans
// pass through the same connect function.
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

// Tries each refusal: a null server object, then a bot and a human on a full server. The final
// count of 32 equals the number of slots filled, so no refused attempt reached the connect
// function.
TEST_F(FakeGame, CreateFakeClientRefusesAnotherServerObjectAndAFullServer) {
  EXPECT_EQ(create_fake_client()(nullptr, "Nobody", "", "", 2, 0), nullptr);
  for (std::size_t n = 0; n < fakes::Game::slot_count; ++n) ASSERT_NE(spawn_bot("Bot", 2), nullptr) << n;
  EXPECT_EQ(spawn_bot("OneTooMany", 2), nullptr);
  EXPECT_FALSE(game_->connect_human("Late", 3).has_value());
  EXPECT_EQ(game_->connect_calls(), 32u);
}

// Takes a bot through both stages. Creation leaves it connected without a player, and
// client_fully_connected raises signon to 8 and makes the player. The index passed is 1 for slot
// 0.
TEST_F(FakeGame, ClientFullyConnectedMakesTheSlotFullAndItsPlayerExist) {
  void* bot = spawn_bot("Botty", 3);
  // The tag must be in the client before the connection is completed, since that call carries it
  // over to the player. Three bytes are written without a terminator, and the zeros behind them
  // end the tag.
  std::memcpy(engine::client::clan_tag.in(static_cast<std::byte*>(bot)).data(), "BOT", 3);
  EXPECT_EQ(player_by_index()(1), nullptr);

  fakes::at(server::client_fully_connected, game_->server_base())(nullptr, 1, true);

  EXPECT_EQ(game_->slot(0)->signon, 8);
  auto* player = static_cast<std::byte*>(player_by_index()(1));
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(server::player::index.read(player), 1u);
  EXPECT_EQ(server::player::team.read(player), 3);
  EXPECT_EQ(tag_of(game_->slot(0)->player_tag), "BOT") << "the client's tag goes with it";
}

// The human in slot 0 has index 1, so every other index must give null. The list covers the value
// below the range, free slots at 2 and 32, the first index past the end at 33, and negative and
// extreme values; INT32_MIN would overflow in a signed index - 1.
TEST_F(FakeGame, PlayerByIndexGivesNullWithoutAPlayer) {
  ASSERT_TRUE(game_->connect_human("Human", 2).has_value());
  for (const std::int32_t index : {0, 2, 32, 33, -1, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(player_by_index()(index), nullptr) << index;
  }
  EXPECT_NE(player_by_index()(1), nullptr);
}

// Runs two commands for index 2, one for index 1 and one with a null player. Uneven counts would
// expose a mix-up of the two slots, and the null call must go to the stray counter instead of to a
// player.
TEST_F(FakeGame, NullCommandsAreCountedPerPlayer) {
  ASSERT_TRUE(game_->connect_human("A", 2).has_value());
  ASSERT_TRUE(game_->connect_human("B", 3).has_value());
  const auto run_null_command = fakes::at(server::run_null_command, game_->server_base());

  run_null_command(player_by_index()(2));
  run_null_command(player_by_index()(2));
  run_null_command(player_by_index()(1));
  run_null_command(nullptr);

  EXPECT_EQ(game_->slot(0)->null_commands, 1u);
  EXPECT_EQ(game_->slot(1)->null_commands, 2u);
  EXPECT_EQ(game_->stray_null_commands(), 1u);
}

// run_tick returns the running total of user command calls, not the calls made in that tick, hence
// 1 and then 2. The flag 0xFF checks that the full byte arrives unchanged.
TEST_F(FakeGame, EachTickCallsTheUserCommandFunctionWithItsFlag) {
  EXPECT_EQ(game_->run_tick(7), 1u);
  EXPECT_EQ(game_->run_tick(0xFF), 2u);
  EXPECT_EQ(game_->usercmd_calls(), 2u);
  EXPECT_EQ(game_->last_usercmd_flag(), 0xFF);
}

// connect_human returns the slot index it took. After slot 0 is freed while slot 1 stays in use,
// the next human gets 0 again, so the search starts from the lowest slot. Slot 32 is one past the
// last, and there disconnect returns false and slot returns nothing.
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

// A name of 100 characters comes back as its first 63: it is shortened, and the connection is not
// refused.
TEST_F(FakeGame, LongNamesAreCutToTheEnginesNameField) {
  ASSERT_TRUE(game_->connect_human(std::string(100, 'n'), 2).has_value());
  EXPECT_EQ(game_->slot(0)->name, std::string(63, 'n'));
}

// Builds a table with every kind of row: humans, bots without a player, a single free slot between
// used ones, a run of free slots and a free slot at the end. Expected lines are compared whole, so
// column widths are part of the check.
TEST_F(FakeGame, SlotTableShowsEverySlotAndFoldsRunsOfFreeOnes) {
  ASSERT_TRUE(game_->connect_human("Human", 3).has_value());
  void* bot = spawn_bot("Botty", 2);
  // The bytes are chosen for display: 0xE9 must come out as the two UTF-8 bytes C3 A9, as in
  // Latin-1, and the control byte 0x01 as a dot.
  std::memcpy(engine::client::clan_tag.in(static_cast<std::byte*>(bot)).data(), "\xE9t\x01", 3);
  ASSERT_TRUE(game_->connect_human("Gap", 2).has_value());
  ASSERT_TRUE(game_->connect_human("Last", 2).has_value());
  // Slots 0 to 3 are taken, so these 27 bots fill slots 4 to 30 and leave 31 free. Freeing 2 and 4
  // to 29 afterwards gives the lone "2" and the folded "4-29", with 30 still used to end the run.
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
  // Static, because a detour is a plain function that gets just the game's arguments and has no
  // other way to find its hook.
  static inline std::optional<hooking::InlineHook> connect;
  static inline std::optional<hooking::InlineHook> usercmd;
  static inline int connect_calls = 0;
  static inline int usercmd_calls = 0;

  // Must keep the calling convention and signature of the function it replaces, since the game's
  // code calls it as if it were the original.
  static std::uintptr_t PLATFORM_MSABI on_connect(void* client, void* context) {
    ++connect_calls;
    // Goes through the trampoline. Calling the target's own address would enter this detour again
    // and recurse without end.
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
  // The hooks move into their static places before they are enabled. From enable() on, a call of
  // the target enters the detour, which dereferences these optionals at once.
  Hooked::connect.emplace(std::move(*connect));
  Hooked::usercmd.emplace(std::move(*usercmd));
  ASSERT_TRUE(Hooked::connect->enable());
  ASSERT_TRUE(Hooked::usercmd->enable());

  // The call path is create_fake_client, the patched connect function, on_connect, the trampoline
  // and then the rest of the original. One call on each counter shows that both the detour and the
  // original ran, once each.
  ASSERT_NE(spawn_bot("Botty", 2), nullptr);
  EXPECT_EQ(Hooked::connect_calls, 1);
  EXPECT_EQ(game_->connect_calls(), 1u);
  EXPECT_EQ(game_->slot(0)->signon, 2) << "the engine's own connect function ran";

  // The totals 1 and 2 come back through the detour, so the trampoline's return value is passed on
  // as well as its argument.
  EXPECT_EQ(game_->run_tick(5), 1u);
  EXPECT_EQ(game_->run_tick(6), 2u);
  EXPECT_EQ(Hooked::usercmd_calls, 2);
  EXPECT_EQ(game_->last_usercmd_flag(), 6);
}

// Covers code that still works but cannot take a hook: the functions are first run through their
// new opening, then creating a hook on each must fail with a definite error.
TEST_F(FakeGame, AFunctionOpenedWithAShortJumpStillRunsButRefusesAHook) {
  const std::uintptr_t usercmd = server_at(server::some_run_usercmd_func.offset);
  const std::uintptr_t connect = engine_at(engine::some_sub_func_connect.offset);
  ASSERT_TRUE(game_->open_with_short_jump(usercmd));
  ASSERT_TRUE(game_->open_with_short_jump(connect));

  // EB 00 is a short jump with displacement 0, which lands on the instruction right after it. The
  // function therefore behaves as before, although its flow formally ends after two bytes.
  EXPECT_EQ(bytes_at(usercmd, 2), (std::vector<std::uint8_t>{0xEB, 0x00}));
  EXPECT_EQ(game_->run_tick(3), 1u);
  EXPECT_EQ(game_->last_usercmd_flag(), 3);
  ASSERT_NE(spawn_bot("Botty", 2), nullptr);
  EXPECT_EQ(game_->slot(0)->signon, 2) << "the connect function, with its RIP-relative load, still ran";

  for (const std::uintptr_t target : {usercmd, connect}) {
    // One detour does for both targets, whatever their signatures, because creation is expected to
    // fail and the detour is never entered.
    const auto hook =
        hooking::InlineHook::create(reinterpret_cast<void*>(target), reinterpret_cast<void*>(&Hooked::on_usercmd));
    ASSERT_FALSE(hook);
    EXPECT_EQ(hook.error().kind, hooking::HookError::Kind::FunctionTooShort);
  }
}

// ---- the module files and the other builds ----------------------------

namespace offsets = corvane::offsets;

std::filesystem::path game_directory() { return platform::executable_path()->parent_path(); }

// The other builds lie beside the ordinary game directory, under mismatched: the form "moved"
// gives ../mismatched/moved as seen from the game directory.
std::filesystem::path build_directory(std::string_view form) {
  return game_directory().parent_path() / "mismatched" / std::filesystem::path(std::string(form));
}

// The server's path inside the game directory comes from the build through a macro. Any module
// other than Engine gets that path, so pass just the two modules listed in the modules array.
std::filesystem::path module_file(const std::filesystem::path& game_dir, offsets::GameModule module) {
  if (module == offsets::GameModule::Engine) return game_dir / "bin" / "x64_retail" / "engine.dll";
  return game_dir / FAKES_GAME_TEST_SERVER_FILE;
}

// The table has several kinds of code rows, so code is whatever is not Data.
bool is_code(const offsets::OffsetEntry& row) { return row.kind != offsets::OffsetKind::Data; }

// Clamps to what the file holds, so a row near the end of its section gives fewer bytes rather
// than a read past the span. The shorter result then fails the comparison with the full count from
// memory.
std::vector<std::uint8_t> first_bytes(std::span<const std::uint8_t> code, std::size_t count) {
  return {code.begin(), code.begin() + static_cast<std::ptrdiff_t>(std::min(count, code.size()))};
}

constexpr offsets::GameModule modules[] = {offsets::GameModule::Engine, offsets::GameModule::Server};

// Reads each code row twice, from the file on disk and from the loaded module. Code that was
// written or changed just in memory, or an address the loader had to adjust within these 16 bytes,
// would make the two differ.
TEST_F(FakeGame, EachCodeRowsBytesLieInTheModuleFileAsTheyAreLoaded) {
  constexpr std::size_t compared = 16;
  for (const offsets::GameModule module : modules) {
    const auto image = binfile::read_binary_image(module_file(game_directory(), module));
    ASSERT_TRUE(image) << image.error();
    const std::uintptr_t base = module == offsets::GameModule::Engine ? game_->engine_base() : game_->server_base();
    for (const offsets::OffsetEntry& row : offsets::offset_table) {
      if (row.module != module || !is_code(row)) continue;
      const std::vector<std::uint8_t> in_file = first_bytes(image->code_at(row.offset), compared);
      EXPECT_EQ(in_file, bytes_at(base + row.offset, compared)) << row.name;
      // Equal bytes alone could also mean blank space in both places, so a row that is all zeros
      // fails.
      EXPECT_NE(in_file, std::vector<std::uint8_t>(compared, 0)) << row.name;
    }
  }
}

// One decoded instruction with a view of its bytes. The view owns nothing, so the image it was
// taken from must outlive it.
struct Decoded {
  std::span<const std::uint8_t> bytes;
  hooking::Instruction instruction;
};

// The instructions of the function at `rva` up to the first that ends its
// flow, as the file holds them.
std::vector<Decoded> decoded_at(const binfile::BinaryImage& image, std::uint64_t rva) {
  std::vector<Decoded> instructions;
  std::span<const std::uint8_t> code = image.code_at(rva);
  // The 64-instruction limit bounds the walk where no instruction ends the flow. If decoding
  // fails, the instructions found so far are still returned, which is why callers check the count
  // or size.
  while (!code.empty() && instructions.size() < 64) {
    const auto instruction = hooking::decode(code, static_cast<std::uintptr_t>(rva));
    if (!instruction) break;
    instructions.push_back({code.first(instruction->length), *instruction});
    if (instruction->ends_flow) break;
    // The remaining bytes and rva advance together, so each instruction is decoded with its own
    // address.
    code = code.subspan(instruction->length);
    rva += instruction->length;
  }
  return instructions;
}

// The same instructions, each as its bytes; a call keeps only its opcode,
// since it reaches the module's own code, which no build moves.
std::vector<std::vector<std::uint8_t>> instructions_at(const binfile::BinaryImage& image, std::uint64_t rva) {
  std::vector<std::vector<std::uint8_t>> instructions;
  for (const Decoded& decoded : decoded_at(image, rva)) {
    // A near call is E8 and a 4-byte displacement, and its displacement starts at offset 1, so one
    // byte of the five is kept. Other instructions keep their full length.
    const std::size_t kept = decoded.instruction.branch == hooking::BranchKind::Call
                                 ? decoded.instruction.branch_displacement_offset
                                 : decoded.instruction.length;
    instructions.emplace_back(decoded.bytes.begin(), decoded.bytes.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  return instructions;
}

// The bytes of the function at `rva` up to the end of the first instruction
// that ends its flow.
std::vector<std::uint8_t> function_bytes(const binfile::BinaryImage& image, std::uint64_t rva) {
  // Unlike instructions_at, this keeps the displacements of calls, so the result is the exact run
  // of bytes in the file and can be searched for.
  std::vector<std::uint8_t> bytes;
  for (const Decoded& decoded : decoded_at(image, rva))
    bytes.insert(bytes.end(), decoded.bytes.begin(), decoded.bytes.end());
  return bytes;
}

// Every place where `wanted` lies in the file's executable sections, from
// the base.
std::vector<std::uint64_t> places_in_code(const binfile::BinaryImage& image, std::span<const std::uint8_t> wanted) {
  std::vector<std::uint64_t> places;
  for (const binfile::Section& section : image.sections) {
    if (!section.executable) continue;
    // Each section is searched by itself, so a match across two sections is not found. Places come
    // in section order and rise within a section.
    const std::span<const std::uint8_t> code = image.bytes_at(section.rva);
    // The search resumes one byte after the last match, not behind it, so overlapping matches are
    // found too. An empty pattern would match at every byte, so callers should make sure that it
    // has content.
    for (auto found = std::search(code.begin(), code.end(), wanted.begin(), wanted.end()); found != code.end();
         found = std::search(found + 1, code.end(), wanted.begin(), wanted.end())) {
      places.push_back(section.rva + static_cast<std::uint64_t>(found - code.begin()));
    }
  }
  return places;
}

// In this build code and objects move down by the same distance, so RIP-relative displacements
// between them stay the same and the instructions can be compared byte for byte.
TEST(FakeGameBuilds, TheMovedBuildHoldsTheSameCodeAndObjectsAtShiftedOffsets) {
  for (const offsets::GameModule module : modules) {
    const auto ordinary = binfile::read_binary_image(module_file(game_directory(), module));
    const auto moved = binfile::read_binary_image(module_file(build_directory("moved"), module));
    ASSERT_TRUE(ordinary) << ordinary.error();
    ASSERT_TRUE(moved) << moved.error();
    for (const offsets::OffsetEntry& row : offsets::offset_table) {
      if (row.module != module) continue;
      // Dereferenced without a check: each row of the offset table must be known to
      // fakes::row_offset for this module and build.
      const std::uint64_t shifted = *fakes::row_offset(fakes::GameBuild::Moved, module, row.name);
      EXPECT_EQ(shifted, row.offset - fakes::moved_shift) << row.name;
      if (is_code(row)) {
        const auto code = instructions_at(*moved, shifted);
        // Two functions that could not be decoded would give two empty lists, which compare equal.
        // Asking for three instructions rules that out.
        EXPECT_GE(code.size(), 3u) << row.name;
        EXPECT_EQ(code, instructions_at(*ordinary, row.offset)) << row.name;
      } else {
        // A data row has no instructions to compare, so what is checked is that its new offset
        // lies in a section for writable data and not in code.
        const binfile::Section* section = moved->section_at(shifted);
        ASSERT_NE(section, nullptr) << row.name;
        EXPECT_TRUE(section->writable && !section->executable) << row.name;
      }
    }
  }
}

// Keeps two names for a build because they serve different rules: form is the directory and may
// hold a hyphen, as in "layout-changed", while name becomes part of a GoogleTest name, which may
// not.
struct OtherBuild {
  const char* name;
  const char* form;
  fakes::GameBuild build;
};

// A test's name shows the build's game directory.
void PrintTo(const OtherBuild& build, std::ostream* out) { *out << build.form; }

constexpr OtherBuild moved_code_builds[] = {
    {"Moved", "moved", fakes::GameBuild::Moved},
    {"Ambiguous", "ambiguous", fakes::GameBuild::Ambiguous},
    {"Rebuilt", "rebuilt", fakes::GameBuild::Rebuilt},
};

// What the build guard refuses the builds with moved code for: a row's old
// offset lies inside the function the build lists at the row's new offset.
TEST(FakeGameBuilds, TheMovedBuildListsAFunctionAroundTheOldOffsetOfEachFunctionItLists) {
  for (const OtherBuild& build : moved_code_builds) {
    for (const offsets::GameModule module : modules) {
      const auto moved = binfile::read_binary_image(module_file(build_directory(build.form), module));
      ASSERT_TRUE(moved) << moved.error();
      // Counts the rows that were found in the list. Rows without an entry are skipped, so without
      // this count a module whose list matched nothing would pass with no check made.
      std::size_t refused = 0;
      for (const offsets::OffsetEntry& row : offsets::offset_table) {
        if (row.module != module || !is_code(row)) continue;
        const std::uint64_t shifted = *fakes::row_offset(build.build, module, row.name);
        const auto listed =
            std::find_if(moved->listed.begin(), moved->listed.end(),
                         [&](const common::ListedFunction& function) { return function.begin == shifted; });
        if (listed == moved->listed.end()) continue;  // a leaf function, which a PE file does not list
        // The end is exclusive, so the comparison is strict. With a function listed from 0x1000 to
        // 0x1080, an old offset of 0x1040 passes; with an end of 0x1040 it would fail, as that
        // byte belongs to whatever follows.
        EXPECT_GT(listed->end, row.offset)
            << build.form << " " << row.name << ": the old offset lies past the function";
        ++refused;
      }
      EXPECT_GE(refused, 1u) << build.form << " " << offsets::facts_of(module).short_name;
    }
  }
}

// Searches for the function by its bytes in both server files: two places in this build, one in
// the ordinary build. A search by code alone therefore finds a single answer in the ordinary file
// but cannot decide in this one.
TEST(FakeGameBuilds, TheAmbiguousBuildHoldsTheUserCommandFunctionsCodeTwice) {
  const auto ordinary = binfile::read_binary_image(module_file(game_directory(), offsets::GameModule::Server));
  const auto ambiguous =
      binfile::read_binary_image(module_file(build_directory("ambiguous"), offsets::GameModule::Server));
  ASSERT_TRUE(ordinary) << ordinary.error();
  ASSERT_TRUE(ambiguous) << ambiguous.error();
  const std::uint64_t usercmd = server::some_run_usercmd_func.offset;
  const std::uint64_t moved =
      *fakes::row_offset(fakes::GameBuild::Ambiguous, offsets::GameModule::Server, server::some_run_usercmd_func.name);
  const std::vector<std::uint8_t> code = function_bytes(*ambiguous, moved);
  // A short or empty pattern could match in unrelated code and spoil the count of places below.
  EXPECT_GE(code.size(), 16u);
  EXPECT_EQ(code, function_bytes(*ordinary, usercmd)) << "moved with its objects";

  // The comparison includes order, so the moved function must come before its copy in the file.
  EXPECT_EQ(places_in_code(*ambiguous, code), (std::vector<std::uint64_t>{moved, fakes::ambiguous_copy_offset}));
  EXPECT_EQ(places_in_code(*ordinary, code), std::vector<std::uint64_t>{usercmd});
}

// Where an instruction holds what a relink changes: the 32-bit displacement
// of a RIP-relative operand or of a branch, from the instruction's start.
std::optional<std::size_t> relinked_field(const hooking::Instruction& instruction) {
  // The operand is looked at first, so a branch through RIP-relative memory gives the place of
  // that operand. For 48 8D 05 and four bytes the result is 3, for E8 and four bytes it is 1, and
  // for a short jump with its 1-byte displacement there is none.
  if (instruction.rip_displacement_offset) return *instruction.rip_displacement_offset;
  if (instruction.branch != hooking::BranchKind::None && instruction.branch_displacement_size == 4) {
    return instruction.branch_displacement_offset;
  }
  return std::nullopt;
}

// Every byte of each row's instructions is the ordinary build's but the
// relinked fields, and each of those differs; a short jump inside the
// function keeps its displacement.
TEST(FakeGameBuilds, TheRebuiltBuildHoldsTheSameInstructionsWithEveryDisplacementAnew) {
  constexpr std::size_t field = 4;
  for (const offsets::GameModule module : modules) {
    const auto ordinary = binfile::read_binary_image(module_file(game_directory(), module));
    const auto rebuilt = binfile::read_binary_image(module_file(build_directory("rebuilt"), module));
    ASSERT_TRUE(ordinary) << ordinary.error();
    ASSERT_TRUE(rebuilt) << rebuilt.error();
    std::size_t changed = 0;
    for (const offsets::OffsetEntry& row : offsets::offset_table) {
      if (row.module != module) continue;
      const std::uint64_t offset = *fakes::row_offset(fakes::GameBuild::Rebuilt, module, row.name);
      // Every row must have moved, data included, so no compiled-in offset of the table still fits
      // this build.
      EXPECT_NE(offset, row.offset) << row.name;
      if (!is_code(row)) {
        const binfile::Section* section = rebuilt->section_at(offset);
        ASSERT_NE(section, nullptr) << row.name;
        EXPECT_TRUE(section->writable && !section->executable) << row.name;
        continue;
      }
      const std::vector<Decoded> before = decoded_at(*ordinary, row.offset);
      const std::vector<Decoded> after = decoded_at(*rebuilt, offset);
      ASSERT_GE(before.size(), 3u) << row.name;
      // Fatal, because the loop below indexes both lists with one counter.
      ASSERT_EQ(after.size(), before.size()) << row.name;
      for (std::size_t i = 0; i < before.size(); ++i) {
        // Copies, since the displacements are overwritten with zeros before the comparison and the
        // views cannot be written through.
        std::vector<std::uint8_t> old_bytes(before[i].bytes.begin(), before[i].bytes.end());
        std::vector<std::uint8_t> new_bytes(after[i].bytes.begin(), after[i].bytes.end());
        const auto at = relinked_field(before[i].instruction);
        // Both instructions must hold the field at the same position, which allows one offset to
        // serve for both below.
        ASSERT_EQ(relinked_field(after[i].instruction), at) << row.name << " instruction " << i;
        if (at) {
          const auto displacement = [&](const std::vector<std::uint8_t>& bytes) {
            return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(*at),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(*at + field));
          };
          // First the fields must differ, then they are zeroed and the rest must be equal. 48 8D
          // 05 10 00 00 00 and 48 8D 05 40 00 00 00 differ in the field at 3, and both become 48
          // 8D 05 00 00 00 00.
          EXPECT_NE(displacement(new_bytes), displacement(old_bytes)) << row.name << " instruction " << i;
          std::fill_n(old_bytes.begin() + static_cast<std::ptrdiff_t>(*at), field, 0);
          std::fill_n(new_bytes.begin() + static_cast<std::ptrdiff_t>(*at), field, 0);
          ++changed;
        }
        EXPECT_EQ(new_bytes, old_bytes) << row.name << " instruction " << i;
      }
    }
    // Without a single changed field the module would have passed as a plain copy at other
    // offsets.
    EXPECT_GE(changed, 1u) << offsets::facts_of(module).short_name;
  }
}

// Separate from FakeGame, whose SetUp would load the ordinary build; here the test body loads the
// build named by its parameter.
class FakeGameBuild : public ::testing::TestWithParam<OtherBuild> {};

// The game's functions and objects where the build has them, its client
// slots at the build's stride with the name at the build's offset.
TEST_P(FakeGameBuild, PlaysTheGameAtItsOwnOffsetsAndLayout) {
  const fakes::GameBuild build = GetParam().build;
  const auto game = fakes::Game::load(build_directory(GetParam().form));
  ASSERT_TRUE(game) << game.error();
  // The loaded game must tell by itself which build each module is, since load was given just a
  // directory.
  EXPECT_EQ(game->engine_build(), build);
  EXPECT_EQ(game->server_build(), build);
  // Looks rows up by name for this build, because fakes::at adds the compiled-in offset, which
  // fits the ordinary build.
  const auto engine_row = [&](std::string_view name) {
    return game->engine_base() + *fakes::row_offset(build, offsets::GameModule::Engine, name);
  };
  const auto server_row = [&](std::string_view name) {
    return game->server_base() + *fakes::row_offset(build, offsets::GameModule::Server, name);
  };
  const fakes::ClientLayout clients = fakes::client_layout(build);

  ASSERT_EQ(game->connect_human("Human", 3), 0u);
  const auto create_fake_client = reinterpret_cast<engine::CreateFakeClientFn>(engine_row("create_fake_client"));
  auto* bot = static_cast<std::byte*>(
      create_fake_client(reinterpret_cast<engine::Server*>(engine_row("server")), "Botty", "", "", 2, 0));
  // The human holds slot 0, so the bot is one stride into the array. The stride and the name's
  // offset come from the build's layout, as the constants in corvane::offsets::engine would point
  // to the wrong bytes where the layout differs.
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(bot), engine_row("client_array") + clients.stride);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bot + clients.name_offset)), "Botty");
  EXPECT_EQ(game->connect_calls(), 2u);

  // Index 2 belongs to the bot in slot 1, and its player does not exist until this call.
  reinterpret_cast<server::ClientFullyConnectedFn>(server_row("client_fully_connected"))(nullptr, 2, true);
  void* player = reinterpret_cast<server::PlayerByIndexFn>(server_row("player_by_index"))(2);
  ASSERT_NE(player, nullptr);
  reinterpret_cast<server::RunNullCommandFn>(server_row("run_null_command"))(player);
  // This direct call counts as the first, so the tick further down returns 2: both reach the same
  // function and counter.
  EXPECT_EQ(reinterpret_cast<server::RunUsercmdFn>(server_row("SomeRunUsercmdFunc"))(4), 1u);

  const fakes::ClientSlot slot = *game->slot(1);
  EXPECT_EQ(slot.name, "Botty");
  EXPECT_EQ(slot.signon, 8);
  EXPECT_EQ(slot.null_commands, 1u);
  EXPECT_EQ(game->run_tick(5), 2u);
  EXPECT_EQ(game->last_usercmd_flag(), 5);
  EXPECT_TRUE(game->disconnect(1));
  EXPECT_EQ(game->slot(1)->signon, 0);
}

// Includes LayoutChanged, which moved_code_builds leaves out, so the play test also covers a
// different slot stride and name offset. Test names are taken from name because GoogleTest accepts
// just letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(OtherBuilds, FakeGameBuild,
                         ::testing::Values(OtherBuild{"Moved", "moved", fakes::GameBuild::Moved},
                                           OtherBuild{"LayoutChanged", "layout-changed",
                                                      fakes::GameBuild::LayoutChanged},
                                           OtherBuild{"Ambiguous", "ambiguous", fakes::GameBuild::Ambiguous},
                                           OtherBuild{"Rebuilt", "rebuilt", fakes::GameBuild::Rebuilt}),
                         [](const ::testing::TestParamInfo<OtherBuild>& build) { return build.param.name; });

}  // namespace
