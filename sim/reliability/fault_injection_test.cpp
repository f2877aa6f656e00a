// Induced failures at the real plugin binary's boundaries, as one table:
// each row crosses one boundary under one failure and expects its report;
// then the boundary has returned with nothing unwinding into the host, and
// the game loop still ticks. Built twice: from the game directory, and from
// a directory without the game's modules (RELIABILITY_WITHOUT_MODULES), for
// the rows whose modules are missing. ctest runs each row in its own process.
//
// Failures the scenarios run against the real binary are not repeated here:
// the host without create_object, the engine notification without engine
// data, unknown module kinds and script contexts, the unhookable connect
// function (sim/scenarios) and the unhookable user-command function
// (scenarios/ here).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "real_plugin.h"
#include "report.h"
#include "sim/console.h"
#include "velloc/testing/captured_log.h"

namespace sim::reliability {
namespace {

using velloc::testing::CapturedLog;

constexpr auto engine_kind = static_cast<std::int32_t>(velloc::PluginLoadDLL::Engine);
constexpr auto client_kind = static_cast<std::int32_t>(velloc::PluginLoadDLL::Client);
constexpr auto server_kind = static_cast<std::int32_t>(velloc::PluginLoadDLL::Server);

struct Row {
  std::string_view name;
  std::function<void(RealPlugin&)> arrange;  // before the failing call; may be empty
  std::function<void(RealPlugin&)> cross;
  std::vector<ExpectedRecord> report;     // also from the plugin's own threads, after `cross` returned
  std::function<void(RealPlugin&)> then;  // what the failure left behind; may be empty
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

ExpectedRecord info(std::string module_path, std::string message) {
  return {kInfo, std::move(module_path), std::move(message)};
}

#if !defined(RELIABILITY_WITHOUT_MODULES)

// An engine-data record with the console's entries, less those `damage` clears.
const velloc::EngineFunctions* damaged_engine_data(const std::function<void(velloc::EngineFunctions&)>& damage) {
  static velloc::EngineFunctions record;  // the host keeps it
  record = Console::instance().engine_functions();
  damage(record);
  return &record;
}

// The bot console was never registered: the damaged record is the stored
// one, so a sound engine notification later is a failed one.
void no_bot_console(RealPlugin& plugin) {
  CapturedLog::clear();
  plugin.host().module_loaded(engine_kind, &Console::instance().engine_functions());
  EXPECT_EQ(Console::instance().find_concommand("bot_spawn"), nullptr);
  EXPECT_TRUE(holds_report(CapturedLog::records(), {})) << "nothing more is reported";
}

const Row rows[] = {
    {"PresenceBeforeInit",
     nullptr,
     [](RealPlugin& plugin) { plugin.exports().receive_presence(nullptr); },
     {},
     nullptr},
    {"ScriptTablesNull",
     [](RealPlugin& plugin) { plugin.host().init(); },
     [](RealPlugin& plugin) {
       plugin.exports().init_sqvm_client(nullptr);
       plugin.exports().init_sqvm_server(nullptr);
     },
     {{kError, "corvane", "failed to get SquirrelFunctions from ptr in PLUGIN_INIT_SQVM_CLIENT", true},
      {kError, "corvane", "failed to get SquirrelFunctions from ptr in PLUGIN_INIT_SQVM_SERVER", true}},
     nullptr},
    {"EngineDataAllNull", [](RealPlugin& plugin) { plugin.host().init(); },
     [](RealPlugin& plugin) {
       plugin.host().module_loaded(engine_kind, damaged_engine_data([](velloc::EngineFunctions& e) { e = {}; }));
     },
     fatal_report("corvane/src/bots/mod.cpp", "couldn't create the convar bot_clang_tag'"), no_bot_console},
    {"EngineDataWithoutConvarRegister", [](RealPlugin& plugin) { plugin.host().init(); },
     [](RealPlugin& plugin) {
       plugin.host().module_loaded(
           engine_kind, damaged_engine_data([](velloc::EngineFunctions& e) { e.convar_register = nullptr; }));
     },
     followed_by({info("velloc::wrappers::convars", "Registering ConVar bot_clang_tag")},
                 fatal_report("corvane/src/bots/mod.cpp", "failed to register the convar: NoneFunction'")),
     no_bot_console},
    {"EngineDataWithoutConCommandConstructor", [](RealPlugin& plugin) { plugin.host().init(); },
     [](RealPlugin& plugin) {
       plugin.host().module_loaded(
           engine_kind, damaged_engine_data([](velloc::EngineFunctions& e) { e.concommand_constructor = nullptr; }));
     },
     followed_by({info("velloc::wrappers::convars", "Registering ConVar bot_force_titan_ability"),
                  info("velloc::wrappers::engine", "Registering ConCommand bot_spawn")},
                 fatal_report("velloc/src/wrappers/engine.cpp", "the engine data holds no concommand_constructor'")),
     no_bot_console},
};

#else

ExpectedRecord warn(std::string module_path, std::string message) {
  return {kWarn, std::move(module_path), std::move(message), true};
}
ExpectedRecord load_failed() { return {kError, "corvane::kq5dlls", "LoadLibraryExW failed", true}; }

std::function<void(RealPlugin&)> runs_and_reports(std::string line, std::vector<ExpectedRecord> report) {
  return [line = std::move(line), report = std::move(report)](RealPlugin& plugin) {
    CapturedLog::clear();
    plugin.run(line);
    EXPECT_TRUE(holds_report(CapturedLog::records(), report)) << line;
  };
}

// The game's modules are not where the plugin looks for them.
const Row rows[] = {
    {"EngineModuleMissing",
     [](RealPlugin& plugin) { plugin.host().init(); },
     [](RealPlugin& plugin) { plugin.host().module_loaded(engine_kind, &Console::instance().engine_functions()); },
     {info("corvane::kq5dlls", "loading engine.dll from path "), load_failed()},
     [](RealPlugin& plugin) {
       runs_and_reports("bot_spawn Early",
                        {warn("corvane::bots", "bot_spawn can't run yet: engine.dll is not ready")})(plugin);
       ASSERT_TRUE(plugin.game().connect_human("Human", 2));
       EXPECT_EQ(plugin.game().slot(0)->client_tag[0], 0u) << "no connect hook";
     }},
    {"ServerModuleMissing",
     [](RealPlugin& plugin) { plugin.start_engine(); },
     [](RealPlugin& plugin) { plugin.host().module_loaded(server_kind, nullptr); },
     {info("corvane::kq5dlls", "loading "), load_failed()},
     runs_and_reports("bot_dump_players", {warn("corvane::bots::debug_commands",
                                                "bot_dump_players can't run yet: server.dll is not ready")})},
    {"ClientModuleMissing",
     [](RealPlugin& plugin) { plugin.host().init(); },
     [](RealPlugin& plugin) { plugin.host().module_loaded(client_kind, nullptr); },
     {info("corvane::kq5dlls", "loading materialsystem_dx11.dll from path "), load_failed(),
      info("corvane::kq5dlls", "loading client.dll from path "), load_failed()},
     nullptr},
};

#endif

std::filesystem::path game_dir() {
#if defined(RELIABILITY_WITHOUT_MODULES)
  return game_directory().parent_path() / "game";
#else
  return game_directory();
#endif
}

class FaultInjection : public ::testing::TestWithParam<Row> {};

TEST_P(FaultInjection, IsReportedAndTheBoundaryReturns) {
  static bool used = false;
  if (std::exchange(used, true)) GTEST_SKIP() << "needs a process of its own, as ctest gives each row";
  const Row& row = GetParam();
  auto loaded = RealPlugin::load(game_dir(), Console::create_object());
  ASSERT_TRUE(loaded) << loaded.error();
  RealPlugin& plugin = **loaded;
  if (row.arrange) {
    ASSERT_NO_FATAL_FAILURE(row.arrange(plugin));
  }
  CapturedLog::clear();

  ASSERT_TRUE(returns([&] { row.cross(plugin); }));

  EXPECT_TRUE(eventually_holds_report(row.report));
  EXPECT_TRUE(still_ticks(plugin.game()));
  if (row.then) {
    ASSERT_TRUE(returns([&] { row.then(plugin); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Boundaries, FaultInjection, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace sim::reliability
