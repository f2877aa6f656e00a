#include "velloc/wrappers/concommands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The engine's object at its exact size on the heap, so that under
// AddressSanitizer a read beyond it fails the test.
class EngineArgs {
 public:
  EngineArgs() : bytes_(std::make_unique<std::byte[]>(sizeof(velloc::EngineCommandArgs))) { set_has_command(1); }

  void set_has_command(std::int64_t value) {
    std::memcpy(bytes_.get() + offsetof(velloc::EngineCommandArgs, has_command), &value, sizeof value);
  }
  // Writes `line` at the buffer's start; the rest of the object stays as it is.
  void write_line(std::string_view line) {
    std::memcpy(bytes_.get() + offsetof(velloc::EngineCommandArgs, line), line.data(), line.size());
  }
  void fill_after_buffer(char c) {
    const std::size_t start = offsetof(velloc::EngineCommandArgs, line) + velloc::EngineCommandArgs::line_capacity;
    std::memset(bytes_.get() + start, c, sizeof(velloc::EngineCommandArgs) - start);
  }
  const velloc::EngineCommandArgs* get() const {
    return reinterpret_cast<const velloc::EngineCommandArgs*>(bytes_.get());
  }

 private:
  std::unique_ptr<std::byte[]> bytes_;
};

struct LineCase {
  std::string line;  // written with its NUL
  std::string command;
  std::vector<std::string> args;
};

TEST(CommandArgs, SplitsTheLineIntoTheCommandAndItsWords) {
  std::string high_bytes;
  for (int b = 0x80; b <= 0xFF; ++b) high_bytes.push_back(static_cast<char>(b));
  std::string all_replaced;
  for (int i = 0; i < 128; ++i) all_replaced += R;

  const std::vector<LineCase> cases{
      {"bot_spawn  Alpha   3", "bot_spawn", {"Alpha", "3"}},
      {"   ", "", {}},
      {"", "", {}},
      {"\tbot_find\r\n", "bot_find", {}},
      // The ASCII whitespace is 0x09-0x0D and space, and nothing beside it.
      {"a\vb\fc\x08"
       "d\x0E"
       "e\x1C\x1F"
       "f",
       "a",
       {"b",
        "c\x08"
        "d\x0E"
        "e\x1C\x1F"
        "f"}},
      {"set_clan_tag 3 \xE3\x80\x80TAG\xC2\xA0x", "set_clan_tag", {"3", "TAG", "x"}},
      {"say \xFF\xFEok \xE2\x82", "say", {R + R + "ok", R}},
      {"say " + high_bytes, "say", {all_replaced}},
      {"say a\0b c"s, "say", {"a"}},  // the first NUL ends the line
  };
  for (const LineCase& c : cases) {
    EngineArgs engine;
    engine.write_line(c.line + '\0');
    const velloc::CommandArgs parsed = velloc::CommandArgs::from_engine(engine.get());
    EXPECT_EQ(parsed.command, c.command) << testing::PrintToString(c.line);
    EXPECT_EQ(parsed.args, c.args) << testing::PrintToString(c.line);
  }
}

TEST(CommandArgs, AZeroWordAtOffsetEightOrANullObjectIsEmpty) {
  EngineArgs engine;
  engine.write_line("bot_spawn Alpha 3"s + '\0');
  engine.set_has_command(0);
  const velloc::CommandArgs from_zero = velloc::CommandArgs::from_engine(engine.get());
  EXPECT_EQ(from_zero.command, "");
  EXPECT_TRUE(from_zero.args.empty());

  const velloc::CommandArgs from_null = velloc::CommandArgs::from_engine(nullptr);
  EXPECT_EQ(from_null.command, "");
  EXPECT_TRUE(from_null.args.empty());
}

TEST(CommandArgs, ABufferWithoutNulYieldsExactlyItsBytes) {
  EngineArgs engine;
  const std::string word(velloc::EngineCommandArgs::line_capacity - 4, 'y');
  engine.write_line("cmd " + word);
  engine.fill_after_buffer('z');  // the engine's bytes after the buffer must not join the text
  const velloc::CommandArgs parsed = velloc::CommandArgs::from_engine(engine.get());
  EXPECT_EQ(parsed.command, "cmd");
  EXPECT_EQ(parsed.args, std::vector<std::string>{word});
}

TEST(LazyCommandArgs, ConvertsAtTheFirstReadAndOnlyOnce) {
  EngineArgs engine;
  engine.write_line("first one"s + '\0');
  velloc::LazyCommandArgs args(engine.get());
  engine.write_line("second two"s + '\0');  // before the first read: seen
  EXPECT_EQ(args.args(), std::vector<std::string>{"two"});
  engine.write_line("third six"s + '\0');  // after it: not seen
  EXPECT_EQ(args.command(), "second");
  EXPECT_EQ(args.args(), std::vector<std::string>{"two"});
}

bool ran_without_reading = false;
void ignore_args(velloc::LazyCommandArgs&) { ran_without_reading = true; }

TEST(LazyCommandArgs, ACallbackThatNeverReadsItsArgumentsNeverConvertsThem) {
  // Far smaller than the engine's object: under AddressSanitizer any
  // conversion would read past it and fail the test.
  const auto too_small = std::make_unique<std::byte[]>(16);
  const auto* engine_args = reinterpret_cast<const velloc::EngineCommandArgs*>(too_small.get());
  velloc::command_callback<&ignore_args>(engine_args);
  EXPECT_TRUE(ran_without_reading);
}

bool failed_body_ran = false;
void fail_in_body(velloc::LazyCommandArgs&) {
  failed_body_ran = true;
  velloc::fail("the body gave up");
}

TEST(CommandCallback, AFatalFailureInTheBodyReturnsToTheEngine) {
  EngineArgs engine;
  velloc::command_callback<&fail_in_body>(engine.get());  // noexcept: a throw would terminate
  EXPECT_TRUE(failed_body_ran);
}

}  // namespace
