// Where each row and layout value of a module comes from, for crafted
// game-data files: no module is loaded here.

#include "corvane/resolve/resolved_module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/listed_function.h"
#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "corvane/offsets/table.h"
#include "corvane/resolve/schema.h"
#include "corvane/resolve/verdict.h"

namespace {

using corvane::GameDataSources;
using corvane::ResolvedModule;
using corvane::offsets::GameModule;
using corvane::offsets::known_client_layout;
using corvane::offsets::known_player_layout;
namespace engine = corvane::offsets::engine;
namespace server = corvane::offsets::server;

// The same numbers as this_build below; a section has to agree with both to be used for the server
// tests.
constexpr corvane::gamedata::BuildIdentity build{0x6bb000, 0x6b2eea46};
// Nothing lies at this address: it is only added to, never read.
constexpr std::uintptr_t base = 0x180000000;

// The sources from (file name, text) pairs, in precedence order.
GameDataSources sources_of(std::initializer_list<std::pair<std::string_view, std::string>> files) {
  GameDataSources sources;
  for (const auto& [name, text] : files) {
    auto data = corvane::gamedata::parse_game_data(text, name, corvane::game_data_schema());
    // A file that does not parse fails the test and is left out, and the remaining files are still
    // read.
    EXPECT_TRUE(data) << data.error().text();
    if (data) sources.push_back({std::string(name), std::move(*data)});
  }
  return sources;
}

// The identity comes before the body because in TOML a key after a [module.rows] header would
// belong to that table and not to the module.
std::string server_section(std::string_view identity, std::string_view body) {
  return fmt::format("[[module]]\nname = \"server.dll\"\n{}\n{}\n", identity, body);
}
constexpr std::string_view this_build = "image_size = 0x6bb000\ntime_stamp = 0x6b2eea46";

// The module as the known build: every compiled-in row fits, and no code is
// there to search.
const corvane::ModuleCode known_build{{}, [](const auto&) { return std::optional<std::string>(); }};

// Without a code argument every compiled-in row fits, so signatures for every build are never
// searched.
ResolvedModule resolve(GameModule module, std::uintptr_t module_base, const corvane::gamedata::BuildIdentity& identity,
                       const GameDataSources& sources, const corvane::ModuleCode& code = known_build) {
  return corvane::resolve_module(module, module_base, identity, sources, code);
}

// A row by the name the records give it, as a reader of them would look it up.
const corvane::ResolvedRow& row_named(const ResolvedModule& module, std::string_view name) {
  const auto found = std::find_if(module.rows.begin(), module.rows.end(),
                                  [name](const corvane::ResolvedRow& row) { return row.entry.name == name; });
  EXPECT_NE(found, module.rows.end()) << name;
  return *found;
}

std::uintptr_t offset_of(const ResolvedModule& module, std::string_view row) {
  return row_named(module, row).entry.offset;
}

// Each file case misses the build by one part of its identity and states 0x1000 for a row, so a
// section taken by mistake would show in that row's offset and source.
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
    const ResolvedModule module = resolve(GameModule::Server, base, build, c.sources);
    EXPECT_FALSE(module.stated) << c.what;
    // Stops the test here on a wrong count, since the loop below would pass on an empty list.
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
  const ResolvedModule module = resolve(GameModule::Server, base, build, sources);

  EXPECT_TRUE(module.stated);
  const std::pair<std::string_view, std::pair<std::uintptr_t, std::string_view>> expected[] = {
      {"client_fully_connected", {server::client_fully_connected.offset, corvane::compiled_in_source}},
      {"run_null_command", {0x5a9fe0, "corvane.local.toml"}},  // the operator's file first
      {"player_by_index", {server::player_by_index.offset, corvane::compiled_in_source}},
      {"SomeRunUsercmdFunc", {0x483a60, "corvane.gamedata.toml"}},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(offset_of(module, name), value.first) << name;
    EXPECT_EQ(row_named(module, name).source, value.second) << name;
  }
  EXPECT_EQ(module.at<server::run_null_command>(), reinterpret_cast<server::RunNullCommandFn>(base + 0x5a9fe0));
  EXPECT_EQ(row_named(module, "SomeRunUsercmdFunc").entry.size, server::some_run_usercmd_func.size) << "the kind stays";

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
  const ResolvedModule stated = resolve(GameModule::Engine, base, {0x13f5a000, std::nullopt}, sources);
  EXPECT_EQ(row_named(stated, "client_array").entry.size, engine::client_count * 0x2d800);
  EXPECT_EQ(stated.layout_extent(), 0x2d800u);
  auto layout = known_client_layout;
  layout.stride = 0x2d800;
  layout.name.offset = 0x18;
  EXPECT_EQ(stated.client_layout(), layout);

  const ResolvedModule known = resolve(GameModule::Engine, base, {0x13f5a000, 0x1}, sources);
  EXPECT_EQ(row_named(known, "client_array").entry.size, engine::client_array.size);
  EXPECT_EQ(known.client_layout(), known_client_layout);
}

// Comparing whole lists catches a missing row as well as a wrong order. The one identity serves
// both modules, since without files there is no section to match.
TEST(ResolveModule, EveryRowOfTheModuleIsResolvedInTheTablesOrder) {
  for (const GameModule module : {GameModule::Engine, GameModule::Server}) {
    const ResolvedModule resolved = resolve(module, base, build, {});
    std::vector<std::string_view> names;
    for (const auto& row : resolved.rows) names.push_back(row.entry.name);
    std::vector<std::string_view> expected;
    for (const auto& row : corvane::offsets::offset_table) {
      if (row.module == module) expected.push_back(row.name);
    }
    EXPECT_EQ(names, expected);
  }
}

// Code to search: int3 filler with byte runs put at chosen places, as one
// region at code_rva.
constexpr std::uint64_t code_rva = 0x1000;
struct Code {
  // All offsets given to put lie within these 0x400 bytes, which are also the byte count a scan of
  // one region reports.
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(0x400, 0xcc);

  Code& put(std::size_t at, std::initializer_list<std::uint8_t> run) {
    std::copy(run.begin(), run.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return *this;
  }
  // Where `misfits` names a row, the compiled-in rows do not fit the build.
  corvane::ModuleCode module(std::string_view misfits = {}) const {
    return {{{code_rva, bytes}}, [misfits](const corvane::offsets::OffsetEntry& row) {
              return row.name == misfits ? std::optional<std::string>("does not fit") : std::nullopt;
            }};
  }
};

// No image size or time stamp, so the section is for every build. The patterns differ only in
// their last byte, and player_by_index has none, to show a row without a fallback. Tests quote the
// line and column of these signatures, so a line added here moves their expected texts.
constexpr std::string_view server_signatures = R"([[module]]
name = "server.dll"
[module.rows.client_fully_connected]
signature = "55 48 89 E5 01"
[module.rows.run_null_command]
signature = "55 48 89 E5 02"
match_offset = 4
[module.rows.SomeRunUsercmdFunc]
signature = "55 48 89 E5 03"
)";

TEST(ResolveModule, SignaturesAreSearchedOnlyWhereTheCompiledInRowsDoNotFit) {
  const GameDataSources sources = sources_of({{"corvane.gamedata.toml", std::string(server_signatures)}});
  Code code;
  code.put(0x20, {0x55, 0x48, 0x89, 0xe5, 0x01}).put(0x40, {0x55, 0x48, 0x89, 0xe5, 0x02});
  code.put(0x60, {0x55, 0x48, 0x89, 0xe5, 0x03}).put(0x80, {0x55, 0x48, 0x89, 0xe5, 0x03});

  const ResolvedModule known = resolve(GameModule::Server, base, build, sources, code.module());
  EXPECT_FALSE(known.stated) << "the known build is searched for nothing";
  EXPECT_FALSE(known.scan);
  for (const auto& row : known.rows) EXPECT_EQ(row.source, corvane::compiled_in_source) << row.entry.name;

  // One row that no longer fits: the others may have moved unseen, so every
  // row with a signature is searched, and the one without keeps its offset.
  const ResolvedModule moved = resolve(GameModule::Server, base, build, sources, code.module("player_by_index"));
  EXPECT_TRUE(moved.stated);
  ASSERT_TRUE(moved.scan);
  EXPECT_EQ(moved.scan->signatures, 3u);
  EXPECT_EQ(moved.scan->bytes, code.bytes.size());
  const auto& connected = row_named(moved, "client_fully_connected");
  EXPECT_TRUE(connected.search && connected.search->located());
  EXPECT_EQ(connected.entry.offset, code_rva + 0x20);
  EXPECT_EQ(connected.provenance(), "by signature from corvane.gamedata.toml");
  EXPECT_EQ(corvane::search_text(moved, connected), "found by its signature at corvane.gamedata.toml:4:13");
  EXPECT_EQ(offset_of(moved, "run_null_command"), code_rva + 0x44) << "the match offset applies";
  EXPECT_EQ(row_named(moved, "player_by_index").source, corvane::compiled_in_source);
  EXPECT_FALSE(row_named(moved, "player_by_index").search);
  const auto& usercmd = row_named(moved, "SomeRunUsercmdFunc");
  EXPECT_FALSE(usercmd.search->located());
  EXPECT_EQ(corvane::search_text(moved, usercmd),
            "found 2 times, at 0x1060, 0x1080, by its signature at corvane.gamedata.toml:9:13");
}

TEST(ResolveModule, EachSearchOutcomeIsTold) {
  // client_array's operand may be any ModRM: the match is checked for a
  // RIP-relative one. lea rcx, [rip + disp32] ends at match + 7.
  const std::string signatures = R"([[module]]
name = "engine.dll"
[module.rows.client_array]
signature = "48 8D ?? ?? ?? ?? ?? 90"
rip_relative = { at = 3, next = 7 }
)";
  const struct {
    std::string what;
    std::vector<std::size_t> places;  // of the lea
    std::uint8_t modrm;
    std::uint8_t displacement_high;
    std::string text;
    std::uint64_t offset;
  } cases[] = {
      {"once", {0x100}, 0x0d, 0x00, "found by its signature at corvane.gamedata.toml:4:13", code_rva + 0x107 + 0x10},
      {"nowhere", {}, 0x0d, 0x00, "not found by its signature at corvane.gamedata.toml:4:13", 0},
      {"twice",
       {0x100, 0x200},
       0x0d,
       0x00,
       "found 2 times, at 0x1100, 0x1200, by its signature at corvane.gamedata.toml:4:13",
       0},
      {"beyond the bound",
       {0x100, 0x140, 0x180, 0x1c0, 0x200},
       0x0d,
       0x00,
       "found 4 or more times, at 0x1100, 0x1140, 0x1180, 0x11c0, by its signature at "
       "corvane.gamedata.toml:4:13",
       0},
      {"no RIP-relative operand",
       {0x100},
       0x4d,
       0x00,
       "found at 0x1100 by its signature at corvane.gamedata.toml:4:13, where the operand is not "
       "RIP-relative",
       0},
      {"beyond the image",
       {0x100},
       0x0d,
       0x7f,
       "found at 0x1100 by its signature at corvane.gamedata.toml:4:13 lies at 0x7f001117, outside the "
       "image of 0x13f5a000 bytes",
       0},
  };
  const GameDataSources sources = sources_of({{"corvane.gamedata.toml", signatures}});
  for (const auto& c : cases) {
    Code code;
    for (const std::size_t at : c.places)
      code.put(at, {0x48, 0x8d, c.modrm, 0x10, 0x00, 0x00, c.displacement_high, 0x90});
    const ResolvedModule module =
        resolve(GameModule::Engine, base, {0x13f5a000, std::nullopt}, sources, code.module("create_fake_client"));
    const auto& row = row_named(module, "client_array");
    ASSERT_TRUE(row.search) << c.what;
    EXPECT_EQ(corvane::search_text(module, row), c.text) << c.what;
    EXPECT_EQ(row.search->located(), c.offset != 0) << c.what;
    if (c.offset != 0) {
      EXPECT_EQ(row.entry.offset, c.offset) << c.what;
    }
  }
}

TEST(ResolveModule, ABuildsOwnSignatureIsSearchedAndTheFirstFilesSignatureServes) {
  const std::string own = server_section(this_build, "[module.rows.SomeRunUsercmdFunc]\nsignature = \"AA BB\"");
  const GameDataSources sources = sources_of({
      {"corvane.local.toml", own + "[[module]]\nname = \"server.dll\"\nrows.run_null_command.signature = \"CC DD\"\n"},
      {"corvane.gamedata.toml", std::string(server_signatures)},
  });
  Code first;
  first.put(0x10, {0xcc, 0xdd}).put(0x20, {0x55, 0x48, 0x89, 0xe5, 0x01});
  Code second;
  second.put(0x30, {0xaa, 0xbb});
  corvane::ModuleCode code = first.module();
  code.regions.push_back({0x8000, second.bytes});

  const ResolvedModule fitting = resolve(GameModule::Server, base, build, sources, code);
  EXPECT_EQ(offset_of(fitting, "SomeRunUsercmdFunc"), 0x8030u) << "found in the second region, though the rest fits";
  EXPECT_EQ(row_named(fitting, "SomeRunUsercmdFunc").provenance(), "by signature from corvane.local.toml");
  EXPECT_EQ(row_named(fitting, "run_null_command").source, corvane::compiled_in_source);

  code.check = [](const auto&) { return std::optional<std::string>("does not fit"); };
  const ResolvedModule moved = resolve(GameModule::Server, base, build, sources, code);
  EXPECT_EQ(offset_of(moved, "run_null_command"), code_rva + 0x10) << "the operator's signature first";
  EXPECT_EQ(row_named(moved, "run_null_command").source, "corvane.local.toml");
  EXPECT_EQ(offset_of(moved, "client_fully_connected"), code_rva + 0x20);
  EXPECT_EQ(row_named(moved, "client_fully_connected").source, "corvane.gamedata.toml");
}

// A module of small synthetic functions, for the forms of a row's
// signatures: code at code_rva with listed functions at 0x1100, 0x1200 and
// 0x1300, and strings at 0x2000, outside the code.
struct Listed {
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> regions{
      {code_rva, std::vector<std::uint8_t>(0x400, 0xcc)}, {0x2000, std::vector<std::uint8_t>(0x100, 0)}};
  std::vector<common::ListedFunction> functions{{0x1100, 0x1180}, {0x1200, 0x1280}, {0x1300, 0x1380}};

  Listed& put(std::uint64_t rva, std::initializer_list<std::uint8_t> run) {
    for (auto& [start, bytes] : regions) {
      if (rva >= start && rva < start + bytes.size())
        std::copy(run.begin(), run.end(), bytes.begin() + static_cast<std::ptrdiff_t>(rva - start));
    }
    return *this;
  }
  Listed& text(std::uint64_t rva, std::string_view text) {
    for (const char c : text) put(rva++, {static_cast<std::uint8_t>(c)});
    return *this;
  }
  // An instruction at `rva` of `head` and a 4-byte displacement to `to`, then `tail`.
  Listed& pointing(std::uint64_t rva, std::initializer_list<std::uint8_t> head, std::uint64_t to,
                   std::initializer_list<std::uint8_t> tail) {
    put(rva, head);
    const std::uint64_t next = rva + head.size() + 4;
    const auto displacement = static_cast<std::uint32_t>(to - next);
    put(rva + head.size(),
        {static_cast<std::uint8_t>(displacement), static_cast<std::uint8_t>(displacement >> 8),
         static_cast<std::uint8_t>(displacement >> 16), static_cast<std::uint8_t>(displacement >> 24)});
    return put(next, tail);
  }
  corvane::ModuleCode module() const {
    corvane::ModuleCode code{{{code_rva, regions[0].second}},
                             [](const corvane::offsets::OffsetEntry& row) {
                               return row.name == "player_by_index" ? std::optional<std::string>("does not fit")
                                                                    : std::nullopt;
                             },
                             [this](std::uint64_t offset) { return common::function_covering(functions, offset); },
                             [this](std::uint64_t offset, std::uint64_t size) -> std::span<const std::uint8_t> {
                               for (const auto& [start, bytes] : regions) {
                                 if (offset >= start && offset + size <= start + bytes.size())
                                   return std::span(bytes).subspan(offset - start, size);
                               }
                               return {};
                             }};
    return code;
  }
};

// Function A at 0x1100 loads "Round" and is called from 0x1310; B at 0x1200
// loads "Other"; a call at 0x1330 names no function's start, and the lea at
// 0x13a0 lies in no listed function.
Listed small_module() {
  Listed module;
  module.put(0x1100, {0x55, 0x48, 0x89, 0xe5, 0x03, 0x11}).put(0x1200, {0x55, 0x48, 0x89, 0xe5, 0x03, 0x22});
  module.pointing(0x1120, {0x48, 0x8d, 0x15}, 0x2000, {0x90}).text(0x2000, "Round");
  module.pointing(0x1220, {0x48, 0x8d, 0x15}, 0x2010, {0x90}).text(0x2010, "Other");
  module.pointing(0x1310, {0xe8}, 0x1100, {0x48, 0x8b, 0xd8});
  module.pointing(0x1330, {0xe8}, 0x1105, {0x48, 0x8b, 0xd9});
  module.pointing(0x13a0, {0x48, 0x8d, 0x15}, 0x2020, {0x90}).text(0x2020, "Lone");
  return module;
}

TEST(ResolveModule, ARowsSignaturesAreSearchedTogetherAndMustAgree) {
  const std::string start_a = R"({ signature = "55 48 89 E5 03 11" })";
  const std::string nowhere = R"({ signature = "77 66 55" })";
  const std::string twice = R"({ signature = "55 48 89 E5 03" })";
  const std::string call_a = R"({ signature = "E8 ?? ?? ?? ?? 48 8B D8", target = { at = 1, next = 5 } })";
  const std::string call_inside = R"({ signature = "E8 ?? ?? ?? ?? 48 8B D9", target = { at = 1, next = 5 } })";
  const auto loading = [](std::string_view text) {
    return fmt::format(
        R"({{ signature = "48 8D 15 ?? ?? ?? ??", string = {{ at = 3, next = 7, text = "{}" }}, function = "containing" }})",
        text);
  };
  const struct {
    std::string what;
    std::vector<std::string> signatures;
    std::string text;
    std::uint64_t offset;  // 0: not located
  } cases[] = {
      {"the start, a call and a string agree",
       {start_a, call_a, loading("Round")},
       "found by its signatures at F:5:17, F:6:17, F:7:17 (3 of 3 matched)",
       0x1100},
      {"one of three matched",
       {nowhere, start_a, nowhere},
       "found by its signature at F:6:17 (1 of 3 matched)",
       0x1100},
      {"a string found once among loads of others",
       {loading("Other"), nowhere},
       "found by its signature at F:5:17 (1 of 2 matched)",
       0x1200},
      {"two disagree",
       {start_a, loading("Other")},
       "found at 0x1100 by its signature at F:5:17, and at 0x1200 by its signature at F:6:17",
       0},
      {"none matched", {nowhere, loading("Absent")}, "not found by its signatures at F:5:17, F:6:17", 0},
      {"one matched more than once",
       {start_a, twice},
       "found 2 times, at 0x1100, 0x1200, by its signature at F:6:17",
       0},
      {"a call to no listed start",
       {start_a, call_inside},
       "found at 0x1330 by its signature at F:6:17 points to 0x1105, where no listed function starts",
       0},
      {"a string load in no listed function",
       {loading("Lone"), nowhere},
       "found at 0x13a0 by its signature at F:5:17, which lies in no listed function",
       0},
  };
  const Listed module = small_module();
  for (const auto& c : cases) {
    std::string file = "[[module]]\nname = \"server.dll\"\n[module.rows.SomeRunUsercmdFunc]\nsignatures = [\n";
    for (const std::string& signature : c.signatures) file += "  " + signature + ",\n";
    const GameDataSources sources = sources_of({{"F", file + "]\n"}});
    const ResolvedModule resolved = resolve(GameModule::Server, base, build, sources, module.module());
    const auto& row = row_named(resolved, "SomeRunUsercmdFunc");
    ASSERT_TRUE(row.search) << c.what;
    EXPECT_EQ(corvane::search_text(resolved, row), c.text) << c.what;
    EXPECT_EQ(row.search->located(), c.offset != 0) << c.what;
    if (c.offset != 0) {
      EXPECT_EQ(row.entry.offset, c.offset) << c.what;
    }
    EXPECT_EQ(resolved.scan->signatures, c.signatures.size()) << c.what << ": all in the one pass";
  }
}

// A code row must open with code where a function starts, whatever its source.
TEST(JudgeModule, RefusesACodeRowOnPaddingOrWithAFunctionUnderItsPatch) {
  const struct {
    std::string what;
    std::vector<std::uint8_t> bytes;  // at the row, 0x1100
    bool listed;                      // a listed function starts at the row
    std::optional<std::uint64_t> next_function;
    std::optional<std::string> reason;
  } cases[] = {
      {"code", {0x55, 0x48, 0x89, 0xe5, 0x03}, true, std::nullopt, std::nullopt},
      {"code where no function is listed", {0x55, 0x48, 0x89, 0xe5, 0x03}, false, std::nullopt, std::nullopt},
      {"int3 filler",
       {0xcc, 0xcc, 0xcc, 0xcc, 0xcc},
       false,
       std::nullopt,
       "opens with padding (cc cc cc cc cc), not with code"},
      {"zeros, at a listed start too",
       {0x00, 0x00, 0x00, 0x00, 0x00},
       true,
       std::nullopt,
       "opens with padding (00 00 00 00 00), not with code"},
      {"a long NOP",
       {0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00},
       false,
       std::nullopt,
       "opens with padding (66 0f 1f 44 00), not with code"},
      {"NOPs of one and several bytes",
       {0x90, 0x0f, 0x1f, 0x00, 0x90},
       false,
       std::nullopt,
       "opens with padding (90 0f 1f 00 90), not with code"},
      {"a listed function's patchable entry", {0x0f, 0x1f, 0x44, 0x00, 0x00}, true, std::nullopt, std::nullopt},
      {"NOPs before code", {0x90, 0x90, 0x55, 0x48, 0x89}, false, std::nullopt, std::nullopt},
      {"a function starting under the patch",
       {0xc3, 0xcc, 0xcc, 0x55, 0x48},
       true,
       0x1103,
       "is too close to the listed function 0x1103..0x1180: its patch would overwrite that function's start"},
      {"a function starting past the patch", {0x55, 0x48, 0x89, 0xe5, 0xc3}, true, 0x1105, std::nullopt},
  };
  const std::string file =
      server_section(this_build, "[module.rows]\nSomeRunUsercmdFunc = 0x1100\nclient_fully_connected = 0x1100");
  const GameDataSources sources = sources_of({{"corvane.local.toml", file}});
  for (const auto& c : cases) {
    Listed module;
    module.functions = {{0x1000, 0x1080}};
    if (c.listed) module.functions = {{0x1100, c.next_function.value_or(0x1180)}};
    if (c.next_function) module.functions.push_back({*c.next_function, 0x1180});
    for (std::size_t i = 0; i < c.bytes.size(); ++i) module.put(0x1100 + i, {c.bytes[i]});
    const corvane::ModuleCode code = module.module();
    const ResolvedModule resolved = resolve(GameModule::Server, base, build, sources, code);
    const corvane::ModuleVerdict verdict = corvane::judge_module(resolved, code);
    const auto index = static_cast<std::size_t>(&row_named(resolved, "SomeRunUsercmdFunc") - resolved.rows.data());
    EXPECT_EQ(verdict.rows[index], c.reason) << c.what;
    const auto called = static_cast<std::size_t>(&row_named(resolved, "client_fully_connected") - resolved.rows.data());
    EXPECT_EQ(verdict.rows[called].has_value(), c.reason && c.reason->starts_with("opens"))
        << c.what << ": code that is called, not patched, is refused for padding only";
  }
}

}  // namespace

// Only an object's signature may step through a RIP-relative operand: the
// schema names the objects of each module, and a code row's step is refused.
TEST(GameDataSchema, NamesEachModulesObjects) {
  const auto schema = corvane::game_data_schema();
  ASSERT_EQ(schema.size(), 2u);
  // The expected names are in the offset table's order, which the schema keeps.
  const std::vector<std::string_view> engine_objects(schema[0].data_rows.begin(), schema[0].data_rows.end());
  EXPECT_EQ(engine_objects, (std::vector<std::string_view>{"server", "game_clients", "client_array"}));
  // The server's rows are functions and a hook target, none of them data.
  EXPECT_TRUE(schema[1].data_rows.empty());

  const std::string section = "[[module]]\nname = \"engine.dll\"\n[module.rows]\n";
  // Both rows get the same text, so only the kind of the row can make one parse and the other
  // fail.
  const std::string step = " = { signature = \"48 8D 0D ?? ?? ?? ??\", rip_relative = { at = 3, next = 7 } }\n";
  EXPECT_TRUE(corvane::gamedata::parse_game_data(section + "server" + step, "x.toml", schema));
  EXPECT_FALSE(corvane::gamedata::parse_game_data(section + "create_fake_client" + step, "x.toml", schema));
}
