// Induced failures at the real plugin binary's boundaries when the game's
// modules are not where the plugin looks for them: run from a directory
// without them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/console.h"
#include "fakes/plugin_module.h"
#include "fault_injection.h"
#include "velloc/testing/captured_log.h"

namespace sim::reliability {
namespace {

using velloc::testing::CapturedLog;

constexpr auto engine_kind = static_cast<std::int32_t>(velloc::PluginLoadDLL::Engine);
constexpr auto client_kind = static_cast<std::int32_t>(velloc::PluginLoadDLL::Client);
constexpr auto server_kind = static_cast<std::int32_t>(velloc::PluginLoadDLL::Server);

ExpectedRecord warn(std::string module_path, std::string message) {
  return {warn_level, std::move(module_path), std::move(message), true};
}
ExpectedRecord load_failed() { return {error_level, "corvane::kq5dlls", "LoadLibraryExW failed", true}; }

std::function<void(RealPlugin&)> runs_and_reports(std::string line, std::vector<ExpectedRecord> report) {
  return [line = std::move(line), report = std::move(report)](RealPlugin& plugin) {
    CapturedLog::clear();
    plugin.run(line);
    EXPECT_TRUE(holds_report(CapturedLog::records(), report)) << line;
  };
}

// The game's modules are not where the plugin looks for them.
const FaultRow rows[] = {
    {"EngineModuleMissing",
     [](RealPlugin& plugin) { plugin.host().init(); },
     [](RealPlugin& plugin) {
       plugin.host().module_loaded(engine_kind, &fakes::Console::instance().engine_functions());
     },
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

class FaultInjection : public ::testing::TestWithParam<FaultRow> {};

// The fake game and the plugin come from the game directory; the plugin looks
// for the game's modules beside this program, where they are not.
TEST_P(FaultInjection, IsReportedAndTheBoundaryReturns) {
  inject(GetParam(), fakes::game_directory().parent_path() / "game");
}

INSTANTIATE_TEST_SUITE_P(Boundaries, FaultInjection, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<FaultRow>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace sim::reliability
