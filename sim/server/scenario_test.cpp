// The scenario format: what a file says, and the line that a malformed one
// is refused at.

#include "scenario.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One text runs through a comment, a blank line, the server options and six steps, so the line
// counting and the nesting of rows are tested together. The expectations follow the text from top
// to bottom.
TEST(ScenarioFormat, ReadsStepsWithTheirRecordsAndChecks) {
  const auto scenario = sim::parse_scenario(R"(# a comment
server --tick-rate 0 --manual-host

] bot_spawn Alpha 3
  log INFO corvane::bots::detour src\bots\detour "set the clan tag for Alpha"
    slot 0 signon=Challenge null_cmds>2
    tick blocked
  log WARN - - "said "quoted" things"*
  ...
await ERROR velloc::tslog src\tslog "" 10000..12000 ms after server
free 3..31
hooks connect=yes usercmd=no
no INFO corvane src\lib "plugin logging initialized"
ticking
)",
                                            "example");
  // A failed parse has no scenario to look into, so the test stops here and prints the parser's
  // message.
  ASSERT_TRUE(scenario) << scenario.error();
  EXPECT_EQ(scenario->name, "example");
  EXPECT_EQ(scenario->server_options, (std::vector<std::string>{"--tick-rate", "0", "--manual-host"}));
  // The comment, the blank line and the server line make no step. The "]" line and its indented
  // rows make one, and await, free, hooks, no and ticking make the other five.
  ASSERT_EQ(scenario->steps.size(), 6u);

  const sim::Step& console = scenario->steps[0];
  EXPECT_EQ(console.kind, sim::Step::Kind::Console);
  EXPECT_EQ(console.text, "bot_spawn Alpha 3");
  // The "..." row sets this flag and is not counted as a record, which is why two records follow.
  EXPECT_TRUE(console.more_records);
  ASSERT_EQ(console.records.size(), 2u);
  EXPECT_EQ(console.records[0].pattern.level, 2);
  EXPECT_EQ(console.records[0].pattern.module_path, "corvane::bots::detour");
  // The scenario is a raw string, so its text holds single backslashes; they are doubled only in
  // this literal.
  EXPECT_EQ(console.records[0].pattern.file, "src\\bots\\detour");
  EXPECT_EQ(console.records[0].pattern.message, "set the clan tag for Alpha");
  // A message without a "*" after its closing quote is no prefix pattern. The second record has
  // the star and expects true.
  EXPECT_FALSE(console.records[0].pattern.prefix);
  ASSERT_EQ(console.records[0].at_arrival.size(), 2u);
  const sim::Check& slot = console.records[0].at_arrival[0];
  EXPECT_EQ(slot.kind, sim::Check::Kind::Slot);
  // Lines count from 1 and include comments and blank ones: comment 1, server 2, blank 3, console
  // 4, log 5, slot 6.
  EXPECT_EQ(slot.line_number, 6u);
  ASSERT_EQ(slot.conditions.size(), 2u);
  // null_cmds>2 is split at its relation into key, '>' and value, and the value stays text.
  EXPECT_EQ(slot.conditions[1].key, "null_cmds");
  EXPECT_EQ(slot.conditions[1].relation, '>');
  EXPECT_EQ(slot.conditions[1].value, "2");
  EXPECT_EQ(console.records[0].at_arrival[1].kind, sim::Check::Kind::TickBlocked);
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
  // 2 is the number the host uses for the server module, the same one module_kind_text turns into
  // "server".
  EXPECT_EQ(await.window->module_kind, 2);

  EXPECT_EQ(scenario->steps[2].check.kind, sim::Check::Kind::Free);
  EXPECT_EQ(scenario->steps[2].check.first, 3u);
  EXPECT_EQ(scenario->steps[2].check.last, 31u);
  EXPECT_EQ(scenario->steps[3].check.kind, sim::Check::Kind::Hooks);
  EXPECT_EQ(scenario->steps[4].check.kind, sim::Check::Kind::NoRecord);
  EXPECT_EQ(scenario->steps[4].check.record.message, "plugin logging initialized");
  EXPECT_EQ(scenario->steps[5].check.kind, sim::Check::Kind::Ticking);
}

// The braces mark a module name that is spelled differently per platform, so one scenario can
// match the record on either. The expected text has the braces gone and the file name in their
// place.
TEST(ScenarioFormat, TheServerModulePlaceholderNamesThisPlatformsFile) {
  const auto scenario =
      sim::parse_scenario("await INFO corvane::kq5dlls src\\kq5dlls \"loading {server.dll} from\"*\n", "x");
  ASSERT_TRUE(scenario) << scenario.error();
#if defined(_WIN32)
  EXPECT_EQ(scenario->steps[0].awaited.message, "loading server.dll from");
#else
  EXPECT_EQ(scenario->steps[0].awaited.message, "loading libserver.dll from");
#endif
}

struct Malformed {
  const char* text;
  const char* error;
};

// Each case pairs a text with its whole error message, so a change of wording or of the line
// number fails the test.
TEST(ScenarioFormat, RefusesMalformedLinesNamingTheLine) {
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
      {"await INFO a b \"m\" 10..5 ms after server\n",
       "line 1: a time bound is MIN..MAX ms after server|engine|client"},
      {"await INFO a b \"m\" 1..5 ms after host\n", "line 1: a time bound is MIN..MAX ms after server|engine|client"},
      {"ticking\nserver --tick-rate 0\n", "line 2: the server options come before the first step"},
      {"\n# note\nbot_spawn\n", "line 3: unknown step: bot_spawn"},
  };
  // The text is added to both failure messages, since the cases share one loop and would otherwise
  // look alike.
  for (const Malformed& test : cases) {
    const auto scenario = sim::parse_scenario(test.text, "bad");
    ASSERT_FALSE(scenario) << test.text;
    EXPECT_EQ(scenario.error(), test.error) << test.text;
  }
}

}  // namespace
