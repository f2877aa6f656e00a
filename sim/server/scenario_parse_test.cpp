// The scenario format: what a file says, what its placeholders and includes
// stand for, and the line that a malformed one is refused at.

#include "scenario.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corvane/offsets/table.h"
#include "fakes/game_builds.h"

namespace {

using Files = std::map<std::string, std::string, std::less<>>;

// Parses `text` as a scenario whose includes are read from `files`.
common::Expected<sim::Scenario, std::string> parse(std::string_view text, const Files& files = {}) {
  // generic_string spells a path with forward slashes on each platform, so a key such as
  // "more/last.steps" is found on Windows too. The name given here, "example", comes back as
  // scenario->name.
  return sim::parse_scenario(text, "example", [&](const std::filesystem::path& include) {
    const auto file = files.find(include.generic_string());
    if (file == files.end())
      return common::Expected<std::string, std::string>(common::Unexpected{"cannot read " + include.generic_string()});
    return common::Expected<std::string, std::string>(file->second);
  });
}

TEST(ScenarioFormat, ReadsStepsWithTheirRecordsAndChecks) {
  const auto scenario = parse(R"(# a comment
server --tick-rate 0 --manual-host

] bot_spawn Alpha 3
  log INFO corvane::bots::detour src\bots\detour "set the clan tag for Alpha"
    slot 0 signon=Challenge null_cmds>2
    tick blocked
    in frame
  log WARN - - "said "quoted" things"*
  ...
await ERROR velloc::tslog src\tslog "" 10000..12000 ms after server
free 3..31
hooks connect=yes usercmd=no
no INFO corvane src\lib "plugin logging initialized"
ticking
)");
  ASSERT_TRUE(scenario) << scenario.error();
  EXPECT_EQ(scenario->name, "example");
  EXPECT_EQ(scenario->server_options, (std::vector<std::string>{"--tick-rate", "0", "--manual-host"}));
  // The comment, the blank line and the server options make no step, and log rows belong to the
  // console line above them. ASSERT stops the test on a wrong count, because the lines below index
  // into steps.
  ASSERT_EQ(scenario->steps.size(), 6u);

  const sim::Step& console = scenario->steps[0];
  EXPECT_EQ(console.kind, sim::Step::Kind::Console);
  EXPECT_EQ(console.text, "bot_spawn Alpha 3");
  EXPECT_TRUE(console.more_records);
  ASSERT_EQ(console.records.size(), 2u);
  EXPECT_EQ(console.records[0].pattern.level, 2);
  EXPECT_EQ(console.records[0].pattern.module_path, "corvane::bots::detour");
  EXPECT_EQ(console.records[0].pattern.file, "src\\bots\\detour");
  EXPECT_EQ(console.records[0].pattern.message, "set the clan tag for Alpha");
  EXPECT_FALSE(console.records[0].pattern.prefix);
  ASSERT_EQ(console.records[0].at_arrival.size(), 3u);
  const sim::Check& slot = console.records[0].at_arrival[0];
  EXPECT_EQ(slot.kind, sim::Check::Kind::Slot);
  EXPECT_EQ(slot.line_number, 6u);
  ASSERT_EQ(slot.conditions.size(), 2u);
  EXPECT_EQ(slot.conditions[1].key, "null_cmds");
  EXPECT_EQ(slot.conditions[1].relation, '>');
  EXPECT_EQ(slot.conditions[1].value, "2");
  EXPECT_EQ(console.records[0].at_arrival[1].kind, sim::Check::Kind::TickBlocked);
  EXPECT_EQ(console.records[0].at_arrival[2].kind, sim::Check::Kind::InFrame);
  // The message runs from the first quote to the last; "-" is a missing field.
  EXPECT_EQ(console.records[1].pattern.message, "said \"quoted\" things");
  EXPECT_TRUE(console.records[1].pattern.prefix);
  EXPECT_EQ(console.records[1].pattern.module_path, " ");

  const sim::Step& await = scenario->steps[1];
  EXPECT_EQ(await.kind, sim::Step::Kind::Await);
  EXPECT_EQ(await.awaited.message, "");
  ASSERT_TRUE(await.window.has_value());
  EXPECT_EQ(await.window->min_ms, 10000u);
  EXPECT_EQ(await.window->max_ms, 12000u);
  // "server" in the bound becomes module kind 2, which the runner hands to the host to look up the
  // report that the time is measured from.
  EXPECT_EQ(await.window->module_kind, 2);

  EXPECT_EQ(scenario->steps[2].check.kind, sim::Check::Kind::Free);
  EXPECT_EQ(scenario->steps[2].check.first, 3u);
  EXPECT_EQ(scenario->steps[2].check.last, 31u);
  EXPECT_EQ(scenario->steps[3].check.kind, sim::Check::Kind::Hooks);
  EXPECT_EQ(scenario->steps[4].check.kind, sim::Check::Kind::NoRecord);
  EXPECT_EQ(scenario->steps[4].check.record.message, "plugin logging initialized");
  EXPECT_EQ(scenario->steps[5].check.kind, sim::Check::Kind::Ticking);
}

// Puts the message into an await step and returns what the parser made of it. The message is an
// argument of fmt::format, not part of its format string, so its braces reach the parser
// untouched. When parsing fails, the failure is noted and an empty string returned, so a caller in
// a loop carries on with its next row.
std::string awaited_message(std::string_view message) {
  const auto scenario = parse(fmt::format("await INFO a b \"{}\"\n", message));
  EXPECT_TRUE(scenario) << scenario.error();
  return scenario ? scenario->steps.at(0).awaited.message : std::string();
}

TEST(ScenarioFormat, PlaceholdersStandForTheServerFileAndTheOffsetTable) {
#if defined(_WIN32)
  EXPECT_EQ(awaited_message("loading {server.dll} from"), "loading server.dll from");
#else
  EXPECT_EQ(awaited_message("loading {server.dll} from"), "loading libserver.dll from");
#endif
  EXPECT_EQ(awaited_message("corvane {version} loaded"), "corvane " CORVANE_VERSION " loaded");
  // Every row by its name, in the plugin's form of an offset: 0x and
  // lowercase hex, as a refusal of a mismatched build logs it.
  for (const auto& row : corvane::offsets::offset_table) {
    const std::string name(row.name);
    const std::string offset = awaited_message("{offset:" + name + "}");
    EXPECT_EQ(offset, fmt::format("0x{:x}", row.offset)) << name;
    const fakes::ListedAround listed = fakes::listed_around(row.offset);
    EXPECT_EQ(awaited_message("at {offset:" + name + "} in {listed_around:" + name + "}."),
              fmt::format("at {} in 0x{:x}..0x{:x}.", offset, listed.begin, listed.end))
        << name;
    for (const auto& [build_name, build] :
         {std::pair{"moved", fakes::GameBuild::Moved}, std::pair{"ambiguous", fakes::GameBuild::Ambiguous},
          std::pair{"rebuilt", fakes::GameBuild::Rebuilt}}) {
      EXPECT_EQ(awaited_message(fmt::format("{{offset_in:{}:{}}}", build_name, name)),
                fmt::format("0x{:x}", fakes::offset_in(build, row.kind, row.offset)))
          << build_name << ' ' << name;
    }
  }
  EXPECT_EQ(awaited_message("at {ambiguous_copy_offset}"), fmt::format("at 0x{:x}", fakes::ambiguous_copy_offset));
}

TEST(ScenarioFormat, IncludedLinesStandInPlaceIndentedAsTheirInclude) {
  // registrations.steps includes a third file, so the indentation has to carry through two levels.
  const Files files = {
      {"registrations.steps", "# shared\nlog INFO a b \"first\"\n  slot 0 name=A\ninclude more/last.steps\n"},
      {"more/last.steps", "log INFO a b \"last\"\n"},
      {"checks.steps", "ticking\n"},
  };
  // The first include is indented by two, and its lines take on that indent: the unindented log
  // row becomes a record of the console line, and the slot row, two deep in its file, lands four
  // deep and so becomes that record's check. The second include is unindented, so ticking is a
  // step.
  const auto scenario = parse("] host engine\n  include registrations.steps\n  ...\ninclude checks.steps\n", files);
  ASSERT_TRUE(scenario) << scenario.error();
  ASSERT_EQ(scenario->steps.size(), 2u);
  const sim::Step& console = scenario->steps[0];
  ASSERT_EQ(console.records.size(), 2u);
  EXPECT_EQ(console.records[0].pattern.message, "first");
  ASSERT_EQ(console.records[0].at_arrival.size(), 1u);
  EXPECT_EQ(console.records[1].pattern.message, "last");
  EXPECT_TRUE(console.more_records);
  // A failure at an included line names the include's line.
  EXPECT_EQ(console.records[0].line_number, 2u);
  EXPECT_EQ(console.records[0].at_arrival[0].line_number, 2u);
  EXPECT_EQ(scenario->steps[1].check.kind, sim::Check::Kind::Ticking);
  EXPECT_EQ(scenario->steps[1].line_number, 4u);
}

// A scenario text and the whole error it must give, compared word for word.
struct Malformed {
  const char* text;
  const char* error;
};

TEST(ScenarioFormat, RefusesMalformedLinesNamingTheFileAndLine) {
  const Files files = {
      {"bad_level.steps", "# a comment\nlog LOUD a b \"m\"\n"},
      {"outer.steps", "\ninclude bad_level.steps\n"},
      {"loop.steps", "include loop.steps\n"},
  };
  const Malformed cases[] = {
      {"  log INFO a b \"m\"\n", "line 1: an indented row belongs under a console line (\"] ...\")"},
      {"] x\n  slot 0 name=A\n",
       "line 2: a check inside a console line goes under one of its log rows, indented deeper"},
      {"] x\n  log INFO a b \"m\"\n  slot 0 name=A\n",
       "line 3: a check inside a console line goes under one of its log rows, indented deeper"},
      {"] x\n  ...\n  log INFO a b \"m\"\n", "line 3: log rows come before \"...\""},
      {"] x\n  log LOUD a b \"m\"\n", "line 2: unknown level LOUD"},
      {"] x\n  log INFO a \"m\"\n", "line 2: a record is LEVEL MODULE FILE \"MESSAGE\""},
      {"] x\n  log INFO a b \"m\n", "line 2: a record is LEVEL MODULE FILE \"MESSAGE\""},
      {"] x\n  log INFO a b \"m\" trailing\n", "line 2: unexpected text after the message:  trailing"},
      {"slot 32 name=A\n", "line 1: slot N needs a slot from 0 to 31"},
      {"slot 1 name\n", "line 1: not KEY=VALUE: name"},
      {"free 5..2\n", "line 1: free N or free N..M, slots from 0 to 31"},
      {"tick blocked\n", "line 1: tick blocked goes under a log row of a console line"},
      {"in frame\n", "line 1: in frame goes under a log row of a console line"},
      {"await INFO a b \"m\" 10..5 ms after server\n",
       "line 1: a time bound is MIN..MAX ms after server|engine|client"},
      {"await INFO a b \"m\" 1..5 ms after host\n", "line 1: a time bound is MIN..MAX ms after server|engine|client"},
      {"ticking\nserver --tick-rate 0\n", "line 2: the server options come before the first step"},
      {"\n# note\nbot_spawn\n", "line 3: unknown step: bot_spawn"},
      {"await INFO a b \"at {offset:no_such_row}\"\n", "line 1: no offset named no_such_row in {offset:no_such_row}"},
      {"no INFO a b \"{offsets:server}\"\n", "line 1: unknown placeholder {offsets:server}"},
      {"await INFO a b \"{engine.dll}\"\n", "line 1: unknown placeholder {engine.dll}"},
      {"await INFO a b \"{offset:server\"\n", "line 1: a placeholder without its closing brace: {offset:server"},
      {"await INFO a b \"{offset_in:nightly:server}\"\n",
       "line 1: no build named nightly in {offset_in:nightly:server}"},
      {"await INFO a b \"{offset_in:moved}\"\n",
       "line 1: {offset_in:BUILD:NAME} names a build and a row: {offset_in:moved}"},
      {"await INFO a b \"{offset_in:moved:no_such_row}\"\n",
       "line 1: no offset named no_such_row in {offset_in:moved:no_such_row}"},
      {"] x\n  include missing.steps\n", "line 2: cannot read missing.steps"},
      {"include\n", "line 1: include FILE names one file"},
      {"] x\n  include outer.steps\n", "line 2: outer.steps: line 2: bad_level.steps: line 2: unknown level LOUD"},
      {"include loop.steps\n", "line 1: loop.steps: line 1: loop.steps includes itself"},
      // Unindented, the file's log row is no step.
      {"include bad_level.steps\n", "line 1: bad_level.steps: line 2: unknown step: log LOUD a b \"m\""},
  };
  for (const Malformed& test : cases) {
    const auto scenario = parse(test.text, files);
    ASSERT_FALSE(scenario) << test.text;
    EXPECT_EQ(scenario.error(), test.error) << test.text;
  }
}

}  // namespace
