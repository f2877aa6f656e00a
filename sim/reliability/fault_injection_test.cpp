// Induced failures at the real plugin binary's boundaries with the game's
// modules in place.
//
// Failures the scenarios run against the real binary are not repeated here:
// the host without create_object, the engine notification without engine
// data, unknown module kinds and script contexts, the unhookable connect
// function (sim/scenarios) and the unhookable user-command function
// (scenarios/ here).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fakes/console.h"
#include "fakes/plugin_module.h"
#include "fault_injection.h"
#include "velloc/testing/captured_log.h"

namespace sim::reliability {
namespace {

using velloc::testing::CapturedLog;

constexpr auto engine_kind = static_cast<std::int32_t>(velloc::PluginLoadDLL::Engine);

// An engine-data record with the console's entries, less those `damage` clears.
const velloc::EngineFunctions* damaged_engine_data(const std::function<void(velloc::EngineFunctions&)>& damage) {
  static velloc::EngineFunctions record;  // the host keeps it
  record = fakes::Console::instance().engine_functions();
  damage(record);
  return &record;
}

// The bot console was never registered: the damaged record is the stored
// one, so a sound engine notification later is a failed one.
void no_bot_console(RealPlugin& plugin) {
  CapturedLog::clear();
  plugin.host().module_loaded(engine_kind, &fakes::Console::instance().engine_functions());
  EXPECT_EQ(fakes::Console::instance().find_concommand("bot_spawn"), nullptr);
  EXPECT_TRUE(holds_report(CapturedLog::records(), {})) << "nothing more is reported";
}

const FaultRow rows[] = {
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
     {{error_level, "corvane", "failed to get SquirrelFunctions from ptr in PLUGIN_INIT_SQVM_CLIENT", true},
      {error_level, "corvane", "failed to get SquirrelFunctions from ptr in PLUGIN_INIT_SQVM_SERVER", true}},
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

class FaultInjection : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultInjection, IsReportedAndTheBoundaryReturns) { inject(GetParam(), fakes::game_directory()); }

INSTANTIATE_TEST_SUITE_P(Boundaries, FaultInjection, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace sim::reliability
