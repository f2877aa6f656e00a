// Poisoned locks at every boundary that takes one, as one table: each row
// poisons a lock as a holder's fatal failure would, crosses the boundary and
// expects the one "how" report from the file that took the lock; then the
// boundary has returned, the game loop still ticks and the boundary works
// again. The host cannot poison a lock from outside except by a failed hook
// installation, which the runs against the real plugin binary cover
// (sim/reliability); here the rows reach every lock directly. The exports are
// the ones the root file generates; ctest runs each row in its own process.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bots/mod.h"
#include "fakes/console.h"
#include "fakes/game.h"
#include "platform/module.h"
#include "plugin.h"
#include "report.h"
#include "velloc/testing/captured_log.h"
#include "velloc/testing/once_per_process.h"

namespace {

using fakes::reliability::ExpectedRecord;
using fakes::reliability::info_level;
using velloc::testing::CapturedLog;
using Exports = velloc::Exports<corvane::HooksPlugin, corvane::lib_site>;

const corvane::HooksPlugin& plugin() { return velloc::plugin_object<corvane::HooksPlugin>(); }

// As a holder that fails fatally leaves it; the holder's own report is not
// the row's.
template <class T>
void poison(const velloc::Mutex<T>& lock) {
  try {
    auto held = corvane::acquire(lock);
    velloc::fail("a holder gives up");
  } catch (const velloc::FatalFailure&) {
  }
  CapturedLog::clear();
}

void no_sleep(std::uint64_t) {}
// A loader thread's pause during which another holder of the entry-point
// table fails.
void sleep_while_a_holder_fails(std::uint64_t) { poison(plugin().source_engine_data); }

enum class Stage { Initialised, EngineLoaded, Running };
enum class Poisoned { Nothing, EngineData, BotNames, ClanTag };

class LiveServer {
 public:
  void start(Stage stage) {
    auto loaded = fakes::Game::load(platform::executable_path()->parent_path());
    ASSERT_TRUE(loaded) << loaded.error();
    game_.emplace(*loaded);
    fakes::Console::instance().set_output([](std::string_view) {});
    Exports::init(&functions_, &info_);
    if (stage == Stage::Initialised) return;
    Exports::dll_load(0, &fakes::Console::instance().engine_functions());
    if (stage == Stage::EngineLoaded) return;
    ASSERT_NO_FATAL_FAILURE(server_loaded_now());
    run("bot_spawn Alpha 2");
    ASSERT_TRUE(game_->slot(0)->bot);
  }

  // The server notification's work without its ten-second pause.
  void server_loaded_now() const {
    CapturedLog::clear();
    plugin().start_up(velloc::ServerLoaded{}, &no_sleep);
    ASSERT_TRUE(fakes::reliability::logged_eventually("hooked SomeRunUsercmdFunc"));
  }

  void run(std::string_view line) const { fakes::Console::instance().execute(line); }
  const fakes::Game& game() const { return *game_; }

  static bool logged(std::string_view message) {
    const auto messages = CapturedLog::messages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }

 private:
  velloc::HostFunctionTable functions_{CapturedLog::log_message(), nullptr, fakes::Console::create_object()};
  velloc::HostPluginInfo info_{nullptr, nullptr, 1};
  std::optional<fakes::Game> game_;
};

struct Row {
  std::string_view name;
  Stage stage;
  Poisoned poisoned;  // before crossing; Nothing when a loader thread's pause poisons it
  std::function<void(LiveServer&)> cross;
  std::string_view taker;              // the file that takes the lock and reports "how"
  std::vector<ExpectedRecord> before;  // what the boundary logs before it takes the lock
  std::vector<ExpectedRecord> after;   // what it logs after the report, in the same call
  // Crossing again works: the lock was released and its mark cleared.
  std::function<void(LiveServer&)> again;
};

const ExpectedRecord setting_clan_tag{info_level, "corvane::bots::debug_commands", "setting clan tag", true};

void expect_logged(const LiveServer& server, std::string_view message) {
  EXPECT_TRUE(server.logged(message)) << "no record \"" << message << "\"";
}

// Runs `line` again with a clean log and expects `message` in it.
std::function<void(LiveServer&)> runs_again(std::string line, std::string message) {
  return [line = std::move(line), message = std::move(message)](LiveServer& server) {
    CapturedLog::clear();
    server.run(line);
    expect_logged(server, message);
  };
}

std::function<void(LiveServer&)> runs(std::string line) {
  return [line = std::move(line)](LiveServer& server) { server.run(line); };
}

const Row rows[] = {
    {"BotSpawnEngineData",
     Stage::Running,
     Poisoned::EngineData,
     runs("bot_spawn Bravo"),
     "corvane/src/bots/mod.cpp",
     {},
     {},
     runs_again("bot_spawn Bravo", "spawned a bot : Bravo")},
    {"BotSpawnBotNames",
     Stage::Running,
     Poisoned::BotNames,
     runs("bot_spawn"),
     "corvane/src/bots/mod.cpp",
     {},
     {},
     runs_again("bot_spawn Bravo", "spawned a bot : Bravo")},
    {"PeakConnectedClients",
     Stage::Running,
     Poisoned::EngineData,
     runs("peak_connected_clients"),
     "corvane/src/bots/debug_commands.cpp",
     {},
     {},
     runs_again("peak_connected_clients", "name : Alpha")},
    {"BotsPeak",
     Stage::Running,
     Poisoned::EngineData,
     runs("bots_peak"),
     "corvane/src/bots/debug_commands.cpp",
     {},
     {},
     runs_again("bots_peak", "info about client Alpha")},
    {"BotFind",
     Stage::Running,
     Poisoned::EngineData,
     runs("bot_find Alpha"),
     "corvane/src/bots/debug_commands.cpp",
     {},
     {},
     runs_again("bot_find Alpha", "info about client Alpha")},
    {"BotDumpPlayers",
     Stage::Running,
     Poisoned::EngineData,
     runs("bot_dump_players"),
     "corvane/src/bots/debug_commands.cpp",
     {},
     {},
     runs_again("bot_dump_players", "player at index 1 on team 2")},
    {"SetClanTag",
     Stage::Running,
     Poisoned::EngineData,
     runs("set_clan_tag 0 TAG"),
     "corvane/src/bots/debug_commands.cpp",
     {setting_clan_tag},
     {},
     [](LiveServer& server) {
       server.run("set_clan_tag 0 TAG");
       EXPECT_EQ(std::memcmp(server.game().slot(0)->player_tag.data(), "TAG", 3), 0);
     }},
    {"ClanTagChangeCallback",
     Stage::Running,
     Poisoned::ClanTag,
     runs("bot_clang_tag NEW"),
     "corvane/src/bots/mod.cpp",
     {},
     {},
     [](LiveServer& server) {
       EXPECT_EQ(*corvane::acquire(plugin().bots.clang_tag), "BOT") << "the failed change stored nothing";
       server.run("bot_clang_tag NEWER");
       EXPECT_EQ(*corvane::acquire(plugin().bots.clang_tag), "NEWER");
     }},
    {"UserCommandHook",
     Stage::Running,
     Poisoned::EngineData,
     [](LiveServer& server) { server.game().run_tick(); },
     "corvane/src/bots/cmds.cpp",
     {},
     {},
     [](LiveServer& server) {
       const auto before = server.game().slot(0)->null_commands;
       server.game().run_tick();
       EXPECT_EQ(server.game().slot(0)->null_commands, before + 1);
     }},
    // The hook runs inside create_fake_client: bot_spawn goes on with the bot
    // the engine connected, untagged.
    {"ConnectHook",
     Stage::Running,
     Poisoned::ClanTag,
     runs("bot_spawn Charlie"),
     "corvane/src/bots/detour.cpp",
     {},
     {{info_level, "corvane::bots", "spawned a bot : Charlie", true}},
     [](LiveServer& server) {
       EXPECT_EQ(server.game().slot(1)->client_tag[0], 0u) << "Charlie connected without a tag";
       CapturedLog::clear();
       server.run("bot_spawn Delta");
       expect_logged(server, "set the clan tag for Delta");
     }},
    // The console is registered before the engine loader takes the lock; the
    // loader, and with it the connect hook, never ran.
    {"EngineNotification",
     Stage::Initialised,
     Poisoned::EngineData,
     [](LiveServer&) { Exports::dll_load(0, &fakes::Console::instance().engine_functions()); },
     "corvane/src/plugin.cpp",
     {{info_level, "velloc::wrappers::convars", "Registering ConVar bot_clang_tag", true},
      {info_level, "velloc::wrappers::engine", "Registering ConCommand set_clan_tag", true}},
     {},
     runs_again("bot_spawn Early", "bot_spawn can't run yet: engine.dll is not ready")},
    {"ClientNotification",
     Stage::Running,
     Poisoned::EngineData,
     [](LiveServer&) { Exports::dll_load(1, nullptr); },
     "corvane/src/plugin.cpp",
     {},
     {},
     [](LiveServer&) {
       CapturedLog::clear();
       Exports::dll_load(1, nullptr);
       const auto messages = CapturedLog::messages();
       EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                               [](const std::string& m) { return m.starts_with("base matsys addr: 0x"); }));
     }},
    {"ServerLoaderThread",
     Stage::EngineLoaded,
     Poisoned::Nothing,
     [](LiveServer&) { plugin().start_up(velloc::ServerLoaded{}, &sleep_while_a_holder_fails); },
     "corvane/src/plugin.cpp",
     {},
     {},
     [](LiveServer& server) {
       EXPECT_FALSE(server.logged("hooked SomeRunUsercmdFunc"));
       server.server_loaded_now();
     }},
    {"ClientLoaderThread",
     Stage::Running,
     Poisoned::Nothing,
     [](LiveServer&) { plugin().start_up(velloc::ClientLoaded{}, &sleep_while_a_holder_fails); },
     "corvane/src/plugin.cpp",
     {},
     {},
     [](LiveServer&) {
       plugin().start_up(velloc::ClientLoaded{}, &no_sleep);
       EXPECT_TRUE(fakes::reliability::logged_eventually("hooking client functions"));
     }},
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class PoisonedLock : public ::testing::TestWithParam<Row> {};

TEST_P(PoisonedLock, IsReportedOnceAndTheBoundaryReturns) {
  VELLOC_ONCE_PER_PROCESS();
  const Row& row = GetParam();
  LiveServer server;
  ASSERT_NO_FATAL_FAILURE(server.start(row.stage));
  switch (row.poisoned) {
    case Poisoned::Nothing: break;
    case Poisoned::EngineData: poison(plugin().source_engine_data); break;
    case Poisoned::BotNames: poison(plugin().bots.generic_bot_names); break;
    case Poisoned::ClanTag: poison(plugin().bots.clang_tag); break;
  }
  CapturedLog::clear();

  ASSERT_TRUE(fakes::reliability::returns([&] { row.cross(server); }));
  // A loader thread reports after its notification has returned, and its
  // report is whole only once its last record is written.
  const auto expected = fakes::reliability::followed_by(
      fakes::reliability::followed_by(row.before, fakes::reliability::fatal_report(row.taker, "how'")), row.after);
  EXPECT_TRUE(fakes::reliability::eventually_holds_report(expected));
  EXPECT_TRUE(fakes::reliability::still_ticks(server.game()));
  ASSERT_TRUE(fakes::reliability::returns([&] { row.again(server); }));
  EXPECT_EQ(server.game().stray_null_commands(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, PoisonedLock, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
