// The console as a person or a script uses it, with variables and commands
// registered through the framework in this process.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "fakes/console.h"
#include "velloc/wrappers/concommands.h"
#include "velloc/wrappers/convars.h"
#include "velloc/wrappers/tessaril.h"

namespace {

// Types lines into the in-process console and checks what comes back: printed lines, change
// callbacks, command calls, and the variable's value as its handle reads it. The fixture routes
// the printed lines into the global `seen`, fills the two framework slots and registers sim_level
// and sim_echo, whose callbacks append to the same `seen`. Nothing here clears `seen`, so the
// exact counts the cases expect hold only when each case starts with it empty.
fakes::Console& console() { return fakes::Console::instance(); }

// What the console printed, and what the plugin's callbacks received.
struct Seen {
  std::vector<std::string> output;
  std::vector<velloc::CommandArgs> commands;
  struct Change {
    void* convar;
    // An owned copy, because the text the callback is handed does not outlive the callback.
    std::string old_value;
    float old_float;
  };
  std::vector<Change> changes;
};
Seen seen;

void PLATFORM_MSABI record_change(void* convar, const char* old_value, float old_float) noexcept {
  seen.changes.push_back({convar, old_value, old_float});
}

void record_words(velloc::LazyCommandArgs& args) { seen.commands.push_back({args.command(), args.args()}); }

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the registrations, so that a line printed by one of them would also land in
    // `seen` and show up in the cases that compare the whole output.
    console().set_output([](std::string_view line) { seen.output.emplace_back(line); });
    // Both slots have to be filled before ConVarHandle::create, which yields nothing while either
    // is missing.
    ASSERT_TRUE(velloc::CREATE_OBJECT_FUNC.fill(fakes::Console::create_object()));
    ASSERT_TRUE(velloc::ENGINE_FUNCTIONS.fill(console().engine_functions()));
    const velloc::EngineFunctions& engine = velloc::ENGINE_FUNCTIONS.wait();
    const auto level = velloc::ConVarHandle::create();
    // A fatal failure in SetUp keeps the test body from running, so the cases can dereference
    // level_ without checking it.
    ASSERT_TRUE(level);
    level_ = *level;
    ASSERT_TRUE(level->register_with_engine({.name = "sim_level",
                                             .default_value = "5",
                                             .flags = 4,
                                             .help_string = "a level from 0 to 10",
                                             .use_min = true,
                                             .min_value = 0.0f,
                                             .use_max = true,
                                             .max_value = 10.0f,
                                             .change_callback = &record_change}));
    ASSERT_TRUE(engine.register_concommand("sim_echo", &velloc::command_callback<&record_words>, "echoes", 0));
  }

  std::optional<velloc::ConVarHandle> level_;
};

TEST_F(ConsoleTest, SettingAVariableUpdatesItThenReportsThePreviousValue) {
  console().execute("sim_level 7");
  EXPECT_EQ(level_->get_string(), "7");
  EXPECT_EQ(level_->get_int(), 7);
  // Spaces around the words and the quotes around the value are dropped: the stored text is 2.75
  // alone.
  console().execute("  sim_level   \"2.75\"  ");
  EXPECT_EQ(level_->get_string(), "2.75");
  // The integer is cut towards zero, so 2.75 reads as 2 and not 3.
  EXPECT_EQ(level_->get_int(), 2);
  console().execute("sim_level 2.75");  // no change, no callback

  // Three values were typed but only two differ from the one before: 5 to 7, then 7 to 2.75. Each
  // record holds the value that was replaced, as text and as a float.
  ASSERT_EQ(seen.changes.size(), 2u);
  EXPECT_EQ(seen.changes[0].convar, level_->object());
  EXPECT_EQ(seen.changes[0].old_value, "5");
  EXPECT_EQ(seen.changes[0].old_float, 5.0f);
  EXPECT_EQ(seen.changes[1].old_value, "7");
  EXPECT_EQ(seen.changes[1].old_float, 7.0f);
  EXPECT_TRUE(seen.output.empty());
}

// The engine keeps a variable's current value only. Under AddressSanitizer
// the replaced text is freed memory once the callback has returned, so any
// later read of it is reported.
TEST_F(ConsoleTest, AReplacedValueLivesUntilTheChangeCallbackReturns) {
  console().execute("sim_level 7");
  // Points at the text that the next line replaces. Only the AddressSanitizer branch uses it,
  // hence maybe_unused, and that branch asks about the address without reading through it.
  [[maybe_unused]] const char* seven = console().find_convar("sim_level")->value_text;
  console().execute("sim_level 8");
  ASSERT_EQ(seen.changes.size(), 2u);
  EXPECT_EQ(seen.changes[1].old_value, "7");  // copied inside the callback
  EXPECT_STREQ(console().find_convar("sim_level")->value_text, "8");
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_TRUE(__asan_address_is_poisoned(seven));
#endif
}

TEST_F(ConsoleTest, ValuesOutsideTheBoundsAreClamped) {
  console().execute("sim_level 99");
  // Clamping rewrites the text as well as the number: 99 is stored as "10", and -4 below as "0".
  EXPECT_EQ(level_->get_string(), "10");
  EXPECT_EQ(level_->get_int(), 10);
  console().execute("sim_level -4");
  EXPECT_EQ(level_->get_string(), "0");
  // A value that is not a number is kept as typed, spaces included and without quotes. It reads as
  // 0 through get_int, but the text is not replaced by "0".
  console().execute("sim_level some words");
  EXPECT_EQ(level_->get_string(), "some words");
  EXPECT_EQ(level_->get_int(), 0);
}

TEST_F(ConsoleTest, ANameAlonePrintsTheValueAndUnknownNamesAreSaidSo) {
  console().execute("sim_level 3");
  console().execute("sim_level");
  console().execute("no_such_thing 1 2");
  console().execute("help sim_level");
  console().execute("help sim_echo");
  console().execute("help no_such_thing");
  // A blank line prints nothing. The six expected lines are two for the bare name, one for the
  // unknown command and one for each help request.
  console().execute("   ");
  EXPECT_EQ(seen.output, (std::vector<std::string>{
                             "\"sim_level\" = \"3\" (default \"5\")",
                             " - a level from 0 to 10",
                             "Unknown command \"no_such_thing\"",
                             "sim_level - a level from 0 to 10",
                             "sim_echo - echoes",
                             "help: \"no_such_thing\" is not a registered command or variable",
                         }));
}

TEST_F(ConsoleTest, ACommandReceivesExactlyTheWordsTyped) {
  console().execute("sim_echo  Alpha   3");
  console().execute("sim_echo");
  // The explicit length of 12 takes in the NUL and the b after it; built from the literal alone,
  // the view would already stop at the NUL.
  console().execute(std::string_view("sim_echo a\0b", 12));  // the engine's text ends at a NUL
  std::string high_bytes = "sim_echo ";
  // The counter is an int because an unsigned char could never exceed 0xFF, and the loop would not
  // end.
  for (int b = 0x80; b <= 0xFF; ++b) high_bytes.push_back(static_cast<char>(b));
  console().execute(high_bytes);

  ASSERT_EQ(seen.commands.size(), 4u);
  EXPECT_EQ(seen.commands[0].command, "sim_echo");
  EXPECT_EQ(seen.commands[0].args, (std::vector<std::string>{"Alpha", "3"}));
  EXPECT_TRUE(seen.commands[1].args.empty());
  EXPECT_EQ(seen.commands[2].args, std::vector<std::string>{"a"});
  ASSERT_EQ(seen.commands[3].args.size(), 1u);
  std::string replaced;
  // No byte in the ascending run 0x80 to 0xFF forms valid UTF-8 with its neighbour, so each of the
  // 128 becomes its own three-byte U+FFFD.
  for (int i = 0; i < 128; ++i) replaced += "\xEF\xBF\xBD";
  EXPECT_EQ(seen.commands[3].args[0], replaced);
}

TEST_F(ConsoleTest, ALineLongerThanTheEnginesBufferIsCutToFit) {
  // The line is 9 + 600 + 5 = 614 bytes. The cut at 511 leaves 502 of the x's after "sim_echo ",
  // and the word tail is lost entirely.
  console().execute("sim_echo " + std::string(600, 'x') + " tail");
  ASSERT_EQ(seen.commands.size(), 1u);
  // 511 bytes and the NUL fit the buffer.
  EXPECT_EQ(seen.commands[0].args, std::vector<std::string>{std::string(511 - 9, 'x')});
}

TEST_F(ConsoleTest, HostCommandsReceiveTheirWordsAndShowTheirHelp) {
  // The handler refers to this local, so game_clients may only be typed while this body is
  // running.
  std::vector<std::vector<std::string>> calls;
  console().add_host_command("game_clients", "prints the client slots",
                             [&](const std::vector<std::string>& args) { calls.push_back(args); });
  console().execute("game_clients");
  console().execute("game_clients  1 \t two");
  // A name already held by a variable is refused with a printed line, and the variable keeps its
  // help text.
  console().add_host_command("sim_level", "taken", [](const std::vector<std::string>&) {});
  console().execute("help game_clients");

  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{}, {"1", "two"}}));
  EXPECT_EQ(seen.output, (std::vector<std::string>{"\"sim_level\" is already registered",
                                                   "game_clients - prints the client slots"}));
  EXPECT_EQ(console().help_text("sim_level"), "a level from 0 to 10");
}

TEST_F(ConsoleTest, ASecondRegistrationOfANameKeepsTheFirst) {
  const velloc::EngineFunctions& engine = velloc::ENGINE_FUNCTIONS.wait();
  // The framework still reports success for the duplicate; the refusal shows only in the console's
  // output and in the help text that stays.
  ASSERT_TRUE(engine.register_convar("sim_level", "1", 0, "another"));
  ASSERT_TRUE(engine.register_concommand("sim_echo", &velloc::command_callback<&record_words>, "another", 0));
  EXPECT_EQ(console().help_text("sim_level"), "a level from 0 to 10");
  EXPECT_EQ(console().help_text("sim_echo"), "echoes");
  EXPECT_EQ(seen.output,
            (std::vector<std::string>{"\"sim_level\" is already registered", "\"sim_echo\" is already registered"}));
}

}  // namespace
