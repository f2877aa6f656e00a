// The bot features in this process, against the simulated engine console and
// the fake game's modules in the game directory: the plugin object is made
// and published as PLUGIN_INIT would, and the start-up sequence runs on the
// events the host's notifications carry. ctest runs every case in a process
// of its own, since the slots and hooks are the process's.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bots/cmds.h"
#include "bots/detour.h"
#include "bots/mod.h"
#include "fakes/console.h"
#include "fakes/game.h"
#include "fakes/offset_at.h"
#include "platform/module.h"
#include "plugin.h"
#include "velloc/testing/captured_log.h"

namespace {

using velloc::testing::CapturedLog;
using velloc::testing::CapturedRecord;

fakes::Console& console() { return fakes::Console::instance(); }

std::string tag_text(const std::array<std::uint8_t, 16>& tag) {
  // The length is bounded by 16 because a tag that fills the array has no terminating zero, as
  // happens with the 17-letter tag in one of the tests below.
  return std::string(reinterpret_cast<const char*>(tag.data()), strnlen(reinterpret_cast<const char*>(tag.data()), 16));
}

// Compares whole messages, so a caller has to give the exact text; tests whose message contains an
// address look for a prefix themselves.
bool logged(std::string_view message) {
  const auto messages = CapturedLog::messages();
  return std::find(messages.begin(), messages.end(), message) != messages.end();
}

// Keeps the order of the log, so that tests can compare the result as a sequence or pick a message
// by its place.
std::vector<std::string> messages_from(std::string_view module_path) {
  std::vector<std::string> messages;
  for (const CapturedRecord& record : CapturedLog::records()) {
    if (record.module_path == module_path) messages.push_back(record.message);
  }
  return messages;
}

// The process-wide sleep of the server and client loader threads, recorded.
std::atomic<std::uint64_t> slept_ms{0};
// Written by record_sleep on a loader thread and read by the test's own thread, hence atomic.
std::atomic<bool> server_entries_seen_while_asleep{false};
// Handed to start_up as the sleep function. It returns at once, so the loaders' wait costs the
// tests no time, and it keeps only the latest duration.
void record_sleep(std::uint64_t milliseconds) {
  slept_ms = milliseconds;
  // The state is looked at from inside the sleep, which is the one moment that shows whether the
  // entries were filled too early. If the lock can't be taken, the flag becomes false.
  const auto data = velloc::plugin_object<corvane::HooksPlugin>().source_engine_data.lock();
  server_entries_seen_while_asleep = data && corvane::server_entries_filled(**data);
}

// Sets up the fake game, the published plugin and the console, but sends no notification. Tests
// then choose how far start-up goes: engine_loaded, server_loaded, or running_server for both in
// order. Those that check behaviour before a module is ready leave a step out.
class BotFeatures : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = fakes::Game::load(platform::executable_path()->parent_path());
    ASSERT_TRUE(loaded) << loaded.error();
    // Game objects come from load, which can fail, so the member is an optional that stays empty
    // until the result has been checked.
    game_.emplace(*loaded);
    plugin_ = new corvane::HooksPlugin(corvane::HooksPlugin::create());  // published: lives for the process
    ASSERT_TRUE(velloc::PLUGIN_OBJECT<corvane::HooksPlugin>.fill(plugin_));
    // ENGINE_FUNCTIONS is deliberately not filled along with this slot: engine_loaded does that,
    // and a test can look at the state before it.
    ASSERT_TRUE(velloc::CREATE_OBJECT_FUNC.fill(fakes::Console::create_object()));
    console().set_output([this](std::string_view line) { console_lines_.emplace_back(line); });
  }

  void engine_loaded() {
    // Has to come before the event is made, since the event takes its value from wait() on this
    // very slot.
    ASSERT_TRUE(velloc::ENGINE_FUNCTIONS.fill(console().engine_functions()));
    plugin_->start_up(velloc::EngineLoaded{velloc::ENGINE_FUNCTIONS.wait()}, &record_sleep);
  }
  void server_loaded() {
    // The loader thread's last line: the hook placed, or found in place.
    const auto finished_loads = [] {
      // A load ends with one of two messages, depending on whether the hook was there before, so
      // both are counted.
      return count_of("hooked SomeRunUsercmdFunc") + count_of("SomeRunUsercmdFunc is already hooked");
    };
    // Taken before start_up, so that a second call waits for its own load and is not satisfied by
    // the messages of the first. If one load has finished, the loop below runs until the sum is 2.
    const std::size_t finished_before = finished_loads();
    plugin_->start_up(velloc::ServerLoaded{}, &record_sleep);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished_loads() == finished_before) {
      // A fatal assertion returns from this helper alone, not from the test that called it. A test
      // that can't go on afterwards has to wrap the call in ASSERT_NO_FATAL_FAILURE.
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server loader thread never finished";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void running_server() {
    engine_loaded();
    server_loaded();
  }
  void spawn_three_bots_and_a_human();

  // Static, so that the lambda in server_loaded can call it without capturing the fixture.
  static std::size_t count_of(std::string_view message) {
    const auto messages = CapturedLog::messages();
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
  }

  void run(std::string_view line) { console().execute(line); }
  // Dereferences the result without a check, so n has to be a valid slot. Tests call this again
  // after each change and don't keep an earlier result.
  fakes::ClientSlot slot(std::size_t n) const { return *game_->slot(n); }
  // Writes straight into the fake engine's memory: the client's address is the array's start plus
  // n strides, and the field lies at its own offset from there. n is not checked against the
  // number of slots.
  void set_signon(std::size_t n, std::int32_t signon) const {
    auto* client = reinterpret_cast<std::byte*>(game_->engine_base() + corvane::offsets::engine::client_array.offset +
                                                n * corvane::offsets::engine::client_stride);
    std::memcpy(client + corvane::offsets::engine::client::signon.offset, &signon, sizeof signon);
  }

  std::optional<fakes::Game> game_;
  // Points to the object that SetUp allocates and publishes. The fixture must not delete it,
  // because the slot goes on referring to it.
  corvane::HooksPlugin* plugin_ = nullptr;
  std::vector<std::string> console_lines_;
};

TEST_F(BotFeatures, TheEngineNotificationRegistersTheBotConsoleInOrder) {
  engine_loaded();

  // Variables and commands go into one list, so their order relative to each other is checked too,
  // not only the order within each kind.
  std::vector<std::string> registered;
  for (const std::string& message : CapturedLog::messages()) {
    for (const std::string_view prefix : {"Registering ConVar ", "Registering ConCommand "}) {
      // Only the name after the prefix is kept; other messages logged during start-up are passed
      // over.
      if (message.starts_with(prefix)) registered.push_back(message.substr(prefix.size()));
    }
  }
  EXPECT_EQ(registered,
            (std::vector<std::string>{
                "bot_clang_tag", "bot_cmds", "bot_pilot_settings", "bot_force_pilot_primary",
                "bot_force_pilot_secondary", "bot_force_pilot_weapon3", "bot_force_pilot_ordnance",
                "bot_force_pilot_ability", "bot_titan_settings", "bot_force_titan_ordnance", "bot_force_titan_ability",
                "bot_spawn", "peak_connected_clients", "bots_peak", "bot_find", "bot_dump_players", "set_clan_tag"}));

  const struct {
    std::string_view name;
    std::string_view value;
    std::string_view help;
  } convars[] = {
      {"bot_clang_tag", "BOT", "the clan tag for the bot; use . to indicate no clan tag"},
      {"bot_cmds", "1", "weather bots should have cmds ran"},
      {"bot_pilot_settings", "", "force pilot playersettings for bots"},
      {"bot_force_pilot_primary", "", "force pilot primary weapon for bots"},
      {"bot_force_pilot_secondary", "", "force pilot secondary weapon for bots"},
      {"bot_force_pilot_weapon3", "", "force pilot 3rd weapon for bots"},
      {"bot_force_pilot_ordnance", "", "force pilot ordnance for bots"},
      {"bot_force_pilot_ability", "", "force pilot ability for bots"},
      {"bot_titan_settings", "", "force titan playersettings for bots"},
      {"bot_force_titan_ordnance", "", "force titan ordnance for bots"},
      {"bot_force_titan_ability", "", "force titan ability for bots"},
  };
  for (const auto& c : convars) {
    const fakes::ConVarObject* convar = console().find_convar(c.name);
    // Fatal, because the checks that follow read through the pointer.
    ASSERT_NE(convar, nullptr) << c.name;
    EXPECT_STREQ(convar->value_text, std::string(c.value).c_str()) << c.name;
    EXPECT_EQ(convar->flags, 4) << c.name;
    EXPECT_STREQ(convar->help, std::string(c.help).c_str()) << c.name;
    EXPECT_FALSE(convar->use_min || convar->use_max) << c.name;
    // Compares two truth values, so it fails both if bot_clang_tag has no callback and if another
    // variable has one.
    EXPECT_EQ(convar->change_callback != nullptr, c.name == "bot_clang_tag") << c.name;
  }
  const struct {
    std::string_view name;
    std::string_view help;
  } commands[] = {
      {"bot_spawn", "spawns a bot on team 2"},
      {"peak_connected_clients", "peaks the info about connected clients (dumps a lot of info)"},
      {"bots_peak", ""},
      {"bot_find", ""},
      {"bot_dump_players", ""},
      {"set_clan_tag", ""},
  };
  for (const auto& c : commands) {
    const fakes::ConCommandObject* command = console().find_concommand(c.name);
    ASSERT_NE(command, nullptr) << c.name;
    EXPECT_STREQ(command->help, std::string(c.help).c_str()) << c.name;
    EXPECT_EQ(command->flags, 4) << c.name;
  }
  // The same notification also fills the slots that the bot code reads and places the connect
  // hook.
  EXPECT_TRUE(corvane::BOT_CLANG_TAG.is_filled());
  EXPECT_TRUE(corvane::BOT_CMDS.is_filled());
  EXPECT_TRUE(logged("hooked SomeSubFunc_Connect"));
}

TEST_F(BotFeatures, OtherEventsRegisterAndLoadNothing) {
  // With the engine functions in place, the kind of event is the only thing left that can keep
  // start_up from registering the console.
  ASSERT_TRUE(velloc::ENGINE_FUNCTIONS.fill(console().engine_functions()));
  plugin_->start_up(velloc::EngineFailed{}, &record_sleep);
  EXPECT_EQ(console().find_convar("bot_clang_tag"), nullptr);
  EXPECT_FALSE(corvane::BOT_CMDS.is_filled());
  EXPECT_TRUE(CapturedLog::messages().empty());
}

TEST_F(BotFeatures, SpawnTakesTheGivenNameAndAnIntegerTeamOrChoosesThem) {
  running_server();
  const struct {
    std::string_view line;
    std::optional<std::string_view> name;  // none: one of the generic names
    std::int32_t team;
  } cases[] = {
      {"bot_spawn", std::nullopt, 2},
      {"bot_spawn Solo", "Solo", 2},
      {"bot_spawn Tri 3", "Tri", 3},
      {"bot_spawn Seven 7", "Seven", 7},
      {"bot_spawn Plus +3", "Plus", 3},
      {"bot_spawn Negative -4", "Negative", -4},
      {"bot_spawn Letter x", "Letter", 2},
      {"bot_spawn Half 2.5", "Half", 2},
      {"bot_spawn Huge 99999999999", "Huge", 2},
      {"bot_spawn Extra 3 words", "Extra", 3},
  };
  // The bots stay connected, so the bot of case n is found in slot n. A team that can't be read as
  // an integer, such as x or 99999999999, gives 2, which is also the automatic choice while team 2
  // is this small. Words after the team are ignored.
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    run(cases[n].line);
    const fakes::ClientSlot bot = slot(n);
    if (cases[n].name) {
      EXPECT_EQ(bot.name, *cases[n].name) << cases[n].line;
    } else {
      // Which generic name is taken is left open; the test asks only that it comes from the table.
      EXPECT_NE(std::find(corvane::BotNameTable.begin(), corvane::BotNameTable.end(), bot.name),
                corvane::BotNameTable.end())
          << bot.name;
    }
    EXPECT_EQ(bot.team, cases[n].team) << cases[n].line;
    EXPECT_EQ(bot.signon, 8) << cases[n].line;
  }
}

TEST_F(BotFeatures, TheAutomaticTeamIs3OnlyWithMoreThan16PlayersOnTeam2) {
  running_server();
  // Acquires the lock anew for each call and holds it only for that expression. Kept in a
  // variable, it would still be held when the test runs bot_spawn, which needs the same data.
  auto team = [&] { return corvane::pick_team(*corvane::acquire(plugin_->source_engine_data)); };
  EXPECT_EQ(team(), 2) << "no players";
  for (int n = 0; n < 16; ++n) ASSERT_TRUE(game_->connect_human("Two", 2));
  // Makes 17 players in total but still 16 on team 2, which shows that the total is not what
  // counts.
  ASSERT_TRUE(game_->connect_human("Three", 3));
  EXPECT_EQ(team(), 2) << "16 on team 2";
  ASSERT_TRUE(game_->connect_human("Two", 2));
  EXPECT_EQ(team(), 3) << "17 on team 2";

  run("bot_spawn Balanced");
  // 16, 1 and 1 humans took the slots 0 to 17, so the bot is in slot 18.
  EXPECT_EQ(slot(18).team, 3);
}

TEST_F(BotFeatures, AFullServerSpawnsAnInvalidBot) {
  running_server();
  for (std::size_t n = 0; n < fakes::Game::slot_count; ++n) ASSERT_TRUE(game_->connect_human("Human", 2));
  // Drops the messages of start-up and of the connecting humans, so that the single record
  // expected below can only come from the command.
  CapturedLog::clear();

  run("bot_spawn Late");

  const auto records = CapturedLog::records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "spawned a invalid bot");
  EXPECT_EQ(records[0].level, 3);
  EXPECT_EQ(records[0].module_path, "corvane::bots");
  run("bot_spawn Later");  // every lock was released
  EXPECT_EQ(count_of("spawned a invalid bot"), 2u);
}

TEST_F(BotFeatures, BotsGetTheTagInForceWhenTheyConnectAndHumansGetGaming) {
  // The variable is changed between the spawns, so each bot shows the value that was in force when
  // it connected. The human connects while the long tag is set and is not affected by it.
  running_server();
  run("bot_spawn First");
  run("bot_clang_tag .");
  run("bot_spawn Dot");
  run("bot_clang_tag ABCDEFGHIJKLMNOPQ");
  run("bot_spawn Long");
  ASSERT_TRUE(game_->connect_human("Human", 2));

  EXPECT_EQ(tag_text(slot(0).client_tag), "BOT") << "a connected bot keeps its tag";
  EXPECT_EQ(tag_text(slot(1).client_tag), ".");
  EXPECT_EQ(tag_text(slot(2).client_tag), "ABCDEFGHIJKLMNOP") << "cut to the field's 16 bytes";
  EXPECT_EQ(tag_text(slot(3).client_tag), "GAMING");
  // All 17 letters are still here, so the cut to 16 belongs to the client's field and not to the
  // setting.
  EXPECT_EQ(*corvane::acquire(plugin_->bots.clang_tag), "ABCDEFGHIJKLMNOPQ") << "stored exactly as read";
}

TEST_F(BotFeatures, OnlyBotCmds1RunsNullCommandsAndOnlyForFullBots) {
  running_server();
  run("bot_spawn Full");
  run("bot_spawn Spawning");
  ASSERT_TRUE(game_->connect_human("Human", 2));
  // Turns the second bot into one that is still connecting, since a bot made by bot_spawn has
  // already reached 8.
  set_signon(1, 6);  // Spawn

  const struct {
    std::string_view value;
    std::uint64_t added;
  } cases[] = {{"0", 0}, {"1", 3}, {"2", 0}, {"-1", 0}, {"1", 3}};
  // A running total, since the slot's counter is not reset between cases. With the value 1, each
  // of the three ticks adds one command; other values add none. 2 and -1 show that being nonzero
  // is not enough, and the last case that the commands resume after a pause.
  std::uint64_t expected = slot(0).null_commands;
  for (const auto& c : cases) {
    run(std::string("bot_cmds ") + std::string(c.value));
    for (int tick = 0; tick < 3; ++tick) game_->run_tick();
    expected += c.added;
    EXPECT_EQ(slot(0).null_commands, expected) << "bot_cmds " << c.value;
  }
  EXPECT_EQ(slot(1).null_commands, 0u) << "not fully connected";
  EXPECT_EQ(slot(2).null_commands, 0u) << "a human";
  EXPECT_EQ(game_->stray_null_commands(), 0u);
}

TEST_F(BotFeatures, TheServerLoaderSleeps10SecondsBeforeFillingItsEntriesAndHooking) {
  engine_loaded();
  server_loaded();
  // server_loaded has waited for the loader's last message, so the values recorded on that thread
  // are final here.
  EXPECT_EQ(slept_ms, 10'000u);
  EXPECT_FALSE(server_entries_seen_while_asleep) << "the server entries are filled only after the sleep";
  EXPECT_TRUE(corvane::server_entries_filled(*corvane::acquire(plugin_->source_engine_data)));
  const auto detour = messages_from("corvane::bots::detour");
  // Compares the complete list, so an additional, missing or reordered hook message fails the
  // test.
  EXPECT_EQ(detour, (std::vector<std::string>{"hooking engine functions", "hooked SomeSubFunc_Connect",
                                              "hooking server functions", "hooked SomeRunUsercmdFunc"}));
}

TEST_F(BotFeatures, TheClientNotificationLoadsTheMaterialSystemAtOnceAndTheClientLater) {
  plugin_->start_up(velloc::ClientLoaded{}, &record_sleep);
  const auto messages = CapturedLog::messages();
  // Checked without waiting: this message has to be in the log by the time start_up returns, while
  // the client's part comes from a thread and needs the loop below. Only the prefix is compared,
  // as the address differs between runs.
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("base matsys addr: 0x"); }));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!logged("hooking client functions")) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Read only after the hooking message has appeared; straight after start_up, the thread might
  // not have reached its sleep yet.
  EXPECT_EQ(slept_ms, 10'000u);
}

// A repeated server notification runs the installing callback again: the
// target keeps its one hook, so the pass still runs once per tick.
TEST_F(BotFeatures, ASecondServerNotificationKeepsTheOneHook) {
  running_server();
  run("bot_spawn Once");
  // Returns once the "already hooked" message is logged, so the second load is over before
  // anything is counted.
  server_loaded();
  EXPECT_EQ(count_of("SomeRunUsercmdFunc is already hooked"), 1u);

  const auto before = slot(0).null_commands;
  const auto calls_before = game_->usercmd_calls();
  game_->run_tick();
  // A second hook on the same target would run the pass twice and add 2 here.
  EXPECT_EQ(slot(0).null_commands, before + 1);
  EXPECT_EQ(game_->usercmd_calls(), calls_before + 1);
  run("bot_spawn Twice");  // the lock the callback ran under is usable
  EXPECT_TRUE(logged("spawned a bot : Twice"));
}

TEST_F(BotFeatures, CommandsBeforeTheirEntriesAreFilledWarnOnceAndDoNothing) {
  engine_loaded();
  // Leaves only what the commands themselves log, which is then compared as a whole: a repeated
  // warning would fail the test.
  CapturedLog::clear();
  for (const std::string_view line : {"bot_spawn Early 2", "bot_dump_players", "set_clan_tag 0 TAG"}) run(line);
  game_->run_tick();  // no hook yet; nothing runs

  // set_clan_tag logs its own line before it finds that the server is missing, so it accounts for
  // two of the four messages.
  EXPECT_EQ(CapturedLog::messages(),
            (std::vector<std::string>{"bot_spawn can't run yet: server.dll is not ready",
                                      "bot_dump_players can't run yet: server.dll is not ready", "setting clan tag",
                                      "set_clan_tag can't run yet: server.dll is not ready"}));
  for (const auto& record : CapturedLog::records()) {
    EXPECT_EQ(record.level, record.message == "setting clan tag" ? 2 : 3) << record.message;
  }
  EXPECT_EQ(slot(0).signon, 0) << "no bot was created";
}

TEST_F(BotFeatures, ThePassBeforeAnyEngineNotificationNeitherWaitsNorRuns) {
  // If the pass waited for the slot, this call would not come back, since nothing in this test
  // fills it.
  corvane::run_bot_commands(plugin_->source_engine_data);  // BOT_CMDS is empty: returns at once
  EXPECT_TRUE(CapturedLog::messages().empty());
}

// A holder that failed fatally poisons the lock: the next pass reports "how"
// once, the game's function still runs, and later passes work again.
TEST_F(BotFeatures, APoisonedLockIsReportedOnceAndTheGameGoesOn) {
  running_server();
  run("bot_spawn Survivor");
  try {
    // The guard is a local of the try block, so the lock is still held when fail throws and is
    // given up while the exception unwinds.
    auto data = corvane::acquire(plugin_->source_engine_data);
    velloc::fail("a holder gives up");
  } catch (const velloc::FatalFailure&) {
  }
  CapturedLog::clear();
  const auto calls_before = game_->usercmd_calls();
  const auto before = slot(0).null_commands;

  game_->run_tick();
  game_->run_tick();

  EXPECT_EQ(game_->usercmd_calls(), calls_before + 2) << "the game's function ran on both ticks";
  // Two ticks add only 1: the pass of the first tick ends at the poisoned lock, and that of the
  // second works as usual.
  EXPECT_EQ(slot(0).null_commands, before + 1) << "the first pass ended at the lock";
  const auto messages = CapturedLog::messages();
  ASSERT_EQ(messages.size(), 5u) << ::testing::PrintToString(messages);
  // The prefix stops before the line number, so edits inside cmds.cpp don't disturb the test, but
  // moving or renaming that file does.
  EXPECT_TRUE(messages[3].starts_with("panicked at 'how', corvane/src/bots/cmds.cpp:")) << messages[3];
}

TEST_F(BotFeatures, ANullConnectingClientIsWarnedAboutAndStillConnects) {
  engine_loaded();
  CapturedLog::clear();
  // The function is called at its address in the fake engine, where the hook has been placed, so
  // the call goes through the hook as one from the game would.
  const auto connect = fakes::at(corvane::offsets::engine::some_sub_func_connect, game_->engine_base());
  const auto calls_before = game_->connect_calls();

  // 0x1234 points to no object. This works only while neither the hook nor the fake function reads
  // through the second argument.
  const std::uintptr_t result = connect(nullptr, reinterpret_cast<void*>(0x1234));

  EXPECT_EQ(result, calls_before + 1) << "the engine's function ran and its result came back";
  EXPECT_EQ(CapturedLog::messages(), std::vector<std::string>{"connected client is null :("});
  EXPECT_EQ(CapturedLog::records()[0].level, 3);
}

// The user-command hook is placed while the game loop calls its target at
// full speed: every call reaches the game, before and after the patch.
TEST_F(BotFeatures, TheUserCommandHookIsPlacedUnderARunningGameLoop) {
  engine_loaded();
  run("bot_cmds 1");
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  // Started before the server is loaded, so that calls are under way while the patch is written.
  std::thread loop([&] {
    while (!stop) {
      game_->run_tick();
      ++ticks;
    }
  });
  // A failed assertion in here returns only from the helper, so the join below is still reached.
  server_loaded();
  // Until the join, the test must not return early: destroying a thread that is still joinable
  // ends the process. So this wait just runs out, and the assertion about the ticks comes after
  // the join.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ticks < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  stop = true;
  loop.join();
  ASSERT_GE(ticks.load(), 1000u) << "the game loop stalled";
  // Compared after the join, when both counts are final. Nothing ticked before the loop, so the
  // totals must be equal, and a call lost during patching would show as a difference.
  EXPECT_EQ(game_->usercmd_calls(), ticks.load());
  EXPECT_TRUE(logged("hooked SomeRunUsercmdFunc"));
}

// Three bots and a human between them: Alpha (slot 0), Human, Beta, Alpha.
void BotFeatures::spawn_three_bots_and_a_human() {
  // The name Alpha is used twice so that a search by name has two candidates, and the human sits
  // between the bots so that dumps limited to bots have someone to skip.
  running_server();
  run("bot_spawn Alpha 2");
  ASSERT_TRUE(game_->connect_human("Human", 3));
  run("bot_spawn Beta 3");
  run("bot_spawn Alpha 3");
}

TEST_F(BotFeatures, DebugCommandsDumpTheClients) {
  ASSERT_NO_FATAL_FAILURE(spawn_three_bots_and_a_human());
  // The address of slot 0. Both Alphas log the same name, so only this line proves that bot_find
  // reported the first of them.
  const std::string first_client =
      "addr " + std::to_string(game_->engine_base() + corvane::offsets::engine::client_array.offset);
  // The counts tell who is included: bots_peak gives 3 times 6 lines and leaves the human out,
  // bot_find stops after one client, and peak_connected_clients also covers empty slots.
  // bot_dump_players includes the human and counts from 1, so slot 0 appears as index 1.
  const struct {
    std::string_view line;
    std::string_view module_path;
    std::size_t count;
    std::vector<std::pair<std::size_t, std::string>> lines;  // some of them, by their place
  } cases[] = {
      {"bots_peak",
       "corvane::structs::cbaseclient",
       18,  // six lines for each of the three bots
       {{0, "info about client Alpha"}, {6, "info about client Beta"}, {12, "info about client Alpha"}}},
      {"bot_find Alpha", "corvane::structs::cbaseclient", 6, {{0, "info about client Alpha"}, {1, first_client}}},
      {"bot_find Nobody", "corvane::structs::cbaseclient", 0, {}},
      {"bot_find", "corvane::structs::cbaseclient", 0, {}},
      {"peak_connected_clients",
       "corvane::structs::clientarray",
       224,  // seven lines for each of the 32 slots
       {{0, "info about client 0"}, {4, "name : Alpha"}}},
      {"bot_dump_players",
       "corvane::bots::debug_commands",
       4,
       {{0, "player at index 1 on team 2"},
        {1, "player at index 2 on team 3"},
        {2, "player at index 3 on team 3"},
        {3, "player at index 4 on team 3"}}},
  };
  for (const auto& c : cases) {
    CapturedLog::clear();
    run(c.line);
    const auto messages = messages_from(c.module_path);
    // Fatal, because the next line indexes into the messages.
    ASSERT_EQ(messages.size(), c.count) << c.line << ": " << ::testing::PrintToString(messages);
    for (const auto& [place, message] : c.lines) EXPECT_EQ(messages[place], message) << c.line;
    // All cases walk the same client array, so a cursor left elsewhere would carry over into the
    // next one.
    EXPECT_EQ(corvane::acquire(plugin_->source_engine_data)->client_array.cursor(), 0u) << c.line;
  }
}

// set_clan_tag writes the player's tag of the one client its index names, and
// no other.
TEST_F(BotFeatures, SetClanTagTagsOnlyTheNamedPlayer) {
  ASSERT_NO_FATAL_FAILURE(spawn_three_bots_and_a_human());
  // Three outcomes are told apart. An index that names a player sets the tag; 9 and -1 are read as
  // numbers but name no player, which is logged; a missing tag or an index that is refused, such
  // as x, 1.5 or 2147483647, logs nothing.
  const struct {
    std::string_view line;
    std::vector<std::string> messages;
    std::optional<std::size_t> tagged_slot;
    std::string_view tag;
  } cases[] = {
      {"set_clan_tag 0 TAG", {"setting clan tag"}, 0, "TAG"},
      {"set_clan_tag +2 PLUS", {"setting clan tag"}, 2, "PLUS"},
      {"set_clan_tag 9 NOBODY", {"setting clan tag", "failed to find the player"}, std::nullopt, ""},
      {"set_clan_tag -1 NEG", {"setting clan tag", "failed to find the player"}, std::nullopt, ""},
      {"set_clan_tag x TAG", {}, std::nullopt, ""},
      {"set_clan_tag 1.5 TAG", {}, std::nullopt, ""},
      {"set_clan_tag 2147483647 TAG", {}, std::nullopt, ""},
      {"set_clan_tag 1", {}, std::nullopt, ""},
      {"set_clan_tag", {}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Read before the command runs, because tags set by earlier cases stay: after the first case,
    // slot 0 is expected to keep TAG through the rest.
    std::vector<std::string> expected_tags;
    for (std::size_t n = 0; n < fakes::Game::slot_count; ++n) {
      // An empty tagged_slot equals no n, so a command that should fail expects all slots
      // unchanged.
      expected_tags.push_back(c.tagged_slot == n ? std::string(c.tag) : tag_text(slot(n).player_tag));
    }
    CapturedLog::clear();
    run(c.line);
    EXPECT_EQ(messages_from("corvane::bots::debug_commands"), c.messages) << c.line;
    // Goes through all slots, not just the named one, to catch a tag written to the wrong client.
    for (std::size_t n = 0; n < fakes::Game::slot_count; ++n) {
      EXPECT_EQ(tag_text(slot(n).player_tag), expected_tags[n]) << c.line << ", slot " << n;
    }
  }
  EXPECT_EQ(tag_text(slot(1).player_tag), "GAMING") << "the human's own tag";
}

}  // namespace
