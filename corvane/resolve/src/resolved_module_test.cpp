// Where each row and layout value of a module comes from, for crafted
// game-data files: no module is loaded here.

#include "corvane/resolve/resolved_module.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "corvane/offsets/table.h"

namespace {

using corvane::GameDataSources;
using corvane::ResolvedModule;
using corvane::offsets::GameModule;
using corvane::offsets::known_client_layout;
using corvane::offsets::known_player_layout;
namespace engine = corvane::offsets::engine;
namespace server = corvane::offsets::server;

constexpr corvane::gamedata::BuildIdentity build{0x6bb000, 0x6b2eea46};
constexpr std::uintptr_t base = 0x180000000;

// The sources from (file name, text) pairs, in precedence order.
GameDataSources sources_of(std::initializer_list<std::pair<std::string_view, std::string>> files) {
  GameDataSources sources;
  for (const auto& [name, text] : files) {
    auto data = corvane::gamedata::parse_game_data(text, name, corvane::game_data_schema());
    EXPECT_TRUE(data) << data.error().text();
    if (data) sources.push_back({name, std::move(*data)});
  }
  return sources;
}

std::string server_section(std::string_view identity, std::string_view body) {
  return fmt::format("[[module]]\nname = \"server.dll\"\n{}\n{}\n", identity, body);
}
constexpr std::string_view this_build = "image_size = 0x6bb000\ntime_stamp = 0x6b2eea46";

std::uintptr_t offset_of(const ResolvedModule& module, std::string_view row) { return module.row(row).entry.offset; }

TEST(ResolveModule, WithoutASectionForTheBuildEveryValueIsTheCompiledInTables) {
  const struct {
    std::string what;
    GameDataSources sources;
  } cases[] = {
      {"no file", {}},
      {"another time stamp",
       sources_of({{"corvane.local.toml", server_section("image_size = 0x6bb000\ntime_stamp = 0x6b2eea47",
                                                         "[module.rows]\nrun_null_command = 0x1000")}})},
      {"another image size",
       sources_of({{"corvane.local.toml", server_section("image_size = 0x6bc000\ntime_stamp = 0x6b2eea46",
                                                         "[module.rows]\nrun_null_command = 0x1000")}})},
      {"no time stamp, for a format without one",
       sources_of({{"corvane.local.toml",
                    server_section("image_size = 0x6bb000", "[module.rows]\nrun_null_command = 0x1000")}})},
  };
  for (const auto& c : cases) {
    const ResolvedModule module = corvane::resolve_module(GameModule::Server, base, build, c.sources);
    EXPECT_FALSE(module.stated) << c.what;
    ASSERT_EQ(module.rows.size(), 4u) << c.what;
    for (const auto& row : module.rows) {
      EXPECT_EQ(row.source, corvane::compiled_in_source) << c.what << " " << row.entry.name;
    }
    EXPECT_EQ(offset_of(module, "run_null_command"), server::run_null_command.offset) << c.what;
    EXPECT_EQ(module.player_layout(), known_player_layout) << c.what;
  }
}

TEST(ResolveModule, ASectionGivesWhatItStatesAndTheOtherSourcesTheRest) {
  const GameDataSources sources = sources_of({
      {"corvane.local.toml", server_section(this_build,
                                            "[module.rows]\nrun_null_command = 0x5a9fe0\n"
                                            "[module.layout]\nplayer.team = 0x5e8")},
      {"corvane.gamedata.toml", server_section(this_build,
                                               "[module.rows]\nrun_null_command = 0x111\n"
                                               "SomeRunUsercmdFunc = { offset = 0x483a60 }")},
  });
  const ResolvedModule module = corvane::resolve_module(GameModule::Server, base, build, sources);

  EXPECT_TRUE(module.stated);
  const std::pair<std::string_view, std::pair<std::uintptr_t, std::string_view>> expected[] = {
      {"client_fully_connected", {server::client_fully_connected.offset, corvane::compiled_in_source}},
      {"run_null_command", {0x5a9fe0, "corvane.local.toml"}},  // the operator's file first
      {"player_by_index", {server::player_by_index.offset, corvane::compiled_in_source}},
      {"SomeRunUsercmdFunc", {0x483a60, "corvane.gamedata.toml"}},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(offset_of(module, name), value.first) << name;
    EXPECT_EQ(module.row(name).source, value.second) << name;
  }
  EXPECT_EQ(module.at(server::run_null_command), reinterpret_cast<server::RunNullCommandFn>(base + 0x5a9fe0));
  EXPECT_EQ(module.row("SomeRunUsercmdFunc").entry.size, server::some_run_usercmd_func.size) << "the kind stays";

  auto layout = known_player_layout;
  layout.team.offset = 0x5e8;
  EXPECT_EQ(module.player_layout(), layout);
  EXPECT_EQ(module.layout[1].source, "corvane.local.toml");
  EXPECT_EQ(module.layout[0].source, corvane::compiled_in_source);
}

TEST(ResolveModule, TheClientArraySpansItsSlotsAtTheResolvedStride) {
  const GameDataSources sources = sources_of({{"corvane.local.toml", R"([[module]]
name = "engine.dll"
image_size = 0x13f5a000
[module.layout]
client_stride = 0x2d800
client.name = 0x18
)"}});
  const ResolvedModule stated = corvane::resolve_module(GameModule::Engine, base, {0x13f5a000, std::nullopt}, sources);
  EXPECT_EQ(stated.row("client_array").entry.size, engine::client_count * 0x2d800);
  EXPECT_EQ(stated.layout_extent(), 0x2d800u);
  auto layout = known_client_layout;
  layout.stride = 0x2d800;
  layout.name.offset = 0x18;
  EXPECT_EQ(stated.client_layout(), layout);

  const ResolvedModule known = corvane::resolve_module(GameModule::Engine, base, {0x13f5a000, 0x1}, sources);
  EXPECT_EQ(known.row("client_array").entry.size, engine::client_array.size);
  EXPECT_EQ(known.client_layout(), known_client_layout);
}

TEST(ResolveModule, EveryRowOfTheModuleIsResolvedInTheTablesOrder) {
  for (const GameModule module : {GameModule::Engine, GameModule::Server}) {
    const ResolvedModule resolved = corvane::resolve_module(module, base, build, {});
    std::vector<std::string_view> names;
    for (const auto& row : resolved.rows) names.push_back(row.entry.name);
    std::vector<std::string_view> expected;
    for (const auto& row : corvane::offsets::offset_table) {
      if (row.module == module) expected.push_back(row.name);
    }
    EXPECT_EQ(names, expected);
  }
}

}  // namespace

// Only an object's signature may step through a RIP-relative operand: the
// schema names the objects of each module, and a code row's step is refused.
TEST(GameDataSchema, NamesEachModulesObjects) {
  const auto schema = corvane::game_data_schema();
  ASSERT_EQ(schema.size(), 2u);
  const std::vector<std::string_view> engine_objects(schema[0].data_rows.begin(), schema[0].data_rows.end());
  EXPECT_EQ(engine_objects, (std::vector<std::string_view>{"server", "game_clients", "client_array"}));
  EXPECT_TRUE(schema[1].data_rows.empty());

  const std::string section = "[[module]]\nname = \"engine.dll\"\n[module.rows]\n";
  const std::string step = " = { signature = \"48 8D 0D ?? ?? ?? ??\", rip_relative = { at = 3, next = 7 } }\n";
  EXPECT_TRUE(corvane::gamedata::parse_game_data(section + "server" + step, "x.toml", schema));
  EXPECT_FALSE(corvane::gamedata::parse_game_data(section + "create_fake_client" + step, "x.toml", schema));
}
