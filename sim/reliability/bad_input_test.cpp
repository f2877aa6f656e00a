// Bad input against the real plugin binary, as one table: each row feeds one
// input to a running server (the bot Alpha in slot 0, team 2, tag BOT) and
// expects its outcome, a log record or nothing; the clan-tag fields keep
// every byte around them, the call returns and the game loop still ticks.
// Natively the plugin and this program run under AddressSanitizer, and the
// command-arguments objects sit on the heap at their exact size. ctest runs
// each row in its own process.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "fakes/console.h"
#include "real_plugin.h"
#include "report.h"
#include "velloc/testing/captured_log.h"
#include "velloc/testing/once_per_process.h"
#include "velloc/text.h"

namespace sim::reliability {

namespace {

using velloc::testing::CapturedLog;
using namespace std::string_literals;

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// The field a row's input may write.
enum class Field { None, NextClientTag, AlphaPlayerTag };

struct Row {
  std::string_view name;
  Field written;
  std::function<void(RealPlugin&)> input;
  std::vector<ExpectedRecord> report;        // every record the input logs at warn and above, and the info ones named
  std::function<void(RealPlugin&)> outcome;  // may be empty
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

ExpectedRecord spawned(std::string name) { return {info_level, "corvane::bots", "spawned a bot : " + name, true}; }
ExpectedRecord spawned_any() { return {info_level, "corvane::bots", "spawned a bot : "}; }
ExpectedRecord setting() { return {info_level, "corvane::bots::debug_commands", "setting clan tag", true}; }
ExpectedRecord not_found() { return {info_level, "corvane::bots::debug_commands", "failed to find the player", true}; }

std::function<void(RealPlugin&)> line(std::string text) {
  return [text = std::move(text)](RealPlugin& plugin) { plugin.run(text); };
}

// The engine hands the callback a command-arguments object holding `text`,
// which may hold NUL or run past the 512-byte buffer.
std::function<void(RealPlugin&)> raw(std::string command, std::string text) {
  return [command = std::move(command), text = std::move(text)](RealPlugin& plugin) {
    const auto args = command_args(text);
    EXPECT_TRUE(plugin.call(command, *args));
  };
}

std::function<void(RealPlugin&)> slot_is(std::size_t slot, std::string name, std::int32_t team) {
  return [=](RealPlugin& plugin) {
    const auto held = plugin.game().slot(slot);
    EXPECT_EQ(held->name, name);
    EXPECT_EQ(held->team, team);
    EXPECT_EQ(held->signon, 8);
  };
}

std::string tag_bytes(const std::array<std::uint8_t, 16>& tag) {
  return field_text(reinterpret_cast<const std::byte*>(tag.data()), tag.size());
}

std::function<void(RealPlugin&)> client_tag_is(std::size_t slot, std::string tag) {
  return [=](RealPlugin& plugin) { EXPECT_EQ(tag_bytes(plugin.game().slot(slot)->client_tag), tag); };
}
std::function<void(RealPlugin&)> alpha_player_tag_is(std::string tag) {
  return [=](RealPlugin& plugin) { EXPECT_EQ(tag_bytes(plugin.game().slot(0)->player_tag), tag); };
}

// A tag of `length` characters, A to Z over and over.
std::string letters(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('A' + i % 26);
  return text;
}

// "bot_spawn NAME", blanks, then the team word ending at byte `end` of the line.
std::string spawn_line_ending_at(std::size_t end, std::string_view name, std::string_view team) {
  std::string text = "bot_spawn "s + std::string(name);
  text.resize(end - team.size(), ' ');
  return text + std::string(team);
}

std::vector<ExpectedRecord> sixty_four_spawns() {
  std::vector<ExpectedRecord> report;
  for (std::size_t n = 1; n < corvane::offsets::engine::client_count; ++n) report.push_back(spawned_any());
  for (std::size_t n = corvane::offsets::engine::client_count; n <= 64; ++n) {
    report.push_back({warn_level, "corvane::bots", "spawned a invalid bot", true});
  }
  return report;
}

// Names holding control characters: a terminal title sequence with BEL,
// CR/LF that would start a forged line, DEL and C1 controls (NEL, CSI). The
// human's name holds whitespace, so only bot_find's bot goes without.
const std::string human_with_controls = "Hum\x1b]0;pwned\x07\r\nFORGED\x7f\xC2\x85";
const std::string human_with_controls_shown = "Hum\\x1b]0;pwned\\x07\\x0d\\x0aFORGED\\x7f\\u0085";
const std::string bot_with_controls = "Bot\x1b[2J\x07\x7f\x01\xC2\x9B";
const std::string bot_with_controls_shown = "Bot\\x1b[2J\\x07\\x7f\\x01\\u009b";
// Names holding bidi controls: an override that shows the rest of a record
// reversed, embeddings, isolates and marks; the human's also the line and
// paragraph separators (whitespace, so no bot's name holds them).
const std::string human_with_bidi = "Hum\u202EDEGROF\u2066x\u2069\u200E\u200F\u2028\u2029";
const std::string human_with_bidi_shown = "Hum\\u202eDEGROF\\u2066x\\u2069\\u200e\\u200f\\u2028\\u2029";
const std::string bot_with_bidi = "Bot\u202A\u202B\u202C\u202D\u2067\u2068\u061C";
const std::string bot_with_bidi_shown = "Bot\\u202a\\u202b\\u202c\\u202d\\u2067\\u2068\\u061c";

// A name of 64 bytes fills its field with no zero byte; the bytes after the
// field are the engine's own.
const std::string field_filling_name(corvane::offsets::engine::client::name.size, 'N');
constexpr std::string_view beyond_the_name = "BEYOND";

ExpectedRecord slot_name(const std::string& name) {
  return {info_level, "corvane::structs::clientarray", "name : " + name, true};
}
ExpectedRecord client_info(const std::string& name) {
  return {info_level, "corvane::structs::cbaseclient", "info about client " + name, true};
}

// No record holds a character that a log record shows as an escape: a C0 or
// C1 control, DEL, a bidi control or a line or paragraph separator.
std::function<void(RealPlugin&)> no_escaped_character_logged() {
  return [](RealPlugin&) {
    for (const auto& record : CapturedLog::records()) {
      for (std::string_view text = record.message; !text.empty();) {
        const velloc::Utf8Scalar scalar = velloc::next_utf8_scalar(text);
        EXPECT_FALSE(velloc::shown_as_escape(scalar.value)) << testing::PrintToString(record.message);
        text.remove_prefix(scalar.length);
      }
    }
  };
}

const Row rows[] = {
    // Names.
    {"NameWithBytesAbove0x7F",
     Field::NextClientTag,
     line("bot_spawn \xFF\xFE\x80Z 3"),
     {spawned(std::string(replacement) + std::string(replacement) + std::string(replacement) + "Z")},
     slot_is(1, std::string(replacement) + std::string(replacement) + std::string(replacement) + "Z", 3)},
    {"NameWithNul",
     Field::NextClientTag,
     raw("bot_spawn", "bot_spawn Al\0pha 3"s),
     {spawned("Al")},
     slot_is(1, "Al", 2)},
    {"Name17Characters",
     Field::NextClientTag,
     line("bot_spawn " + letters(17)),
     {spawned(letters(17))},
     slot_is(1, letters(17), 2)},
    // The engine keeps 63 bytes of a name.
    {"Name300Characters",
     Field::NextClientTag,
     line("bot_spawn " + letters(300) + " 3"),
     {spawned(letters(63))},
     slot_is(1, letters(63), 3)},
    {"FindName300Characters", Field::None, line("bot_find " + letters(300)), {}, nullptr},
    {"EngineNameWithBytesAbove0x7F",
     Field::None,
     [](RealPlugin& plugin) {
       ASSERT_TRUE(plugin.game().connect_human("\xFF\xC3", 2));
       plugin.run("peak_connected_clients");
     },
     {{info_level, "corvane::structs::clientarray", "name : " + std::string(replacement) + std::string(replacement),
       true}},
     nullptr},
    // Names from the game reach the log with their control and bidi
    // characters shown as escapes, in every dump and in the connect hook's
    // record; the game's objects keep the names as they are.
    {"NamesWithControlCharacters",
     Field::None,
     [](RealPlugin& plugin) {
       ASSERT_TRUE(plugin.game().connect_human(human_with_controls, 2));
       EXPECT_TRUE(plugin.call("bot_spawn", *command_args("bot_spawn " + bot_with_controls + " 3")));
       plugin.run("peak_connected_clients");
       plugin.run("bots_peak");
       EXPECT_TRUE(plugin.call("bot_find", *command_args("bot_find " + bot_with_controls)));
     },
     {{info_level, "corvane::bots::detour", "set the clan tag for " + bot_with_controls_shown, true},
      spawned(bot_with_controls_shown),
      slot_name(human_with_controls_shown),
      slot_name(bot_with_controls_shown),
      client_info(bot_with_controls_shown),
      {info_level, "corvane::structs::cbaseclient", "name : " + bot_with_controls_shown, true},
      client_info(bot_with_controls_shown)},
     [](RealPlugin& plugin) {
       no_escaped_character_logged()(plugin);
       EXPECT_EQ(plugin.game().slot(1)->name, human_with_controls);
       EXPECT_EQ(plugin.game().slot(2)->name, bot_with_controls);
     }},
    {"NamesWithBidiControls",
     Field::None,
     [](RealPlugin& plugin) {
       ASSERT_TRUE(plugin.game().connect_human(human_with_bidi, 2));
       EXPECT_TRUE(plugin.call("bot_spawn", *command_args("bot_spawn " + bot_with_bidi + " 3")));
       plugin.run("peak_connected_clients");
       plugin.run("bots_peak");
       EXPECT_TRUE(plugin.call("bot_find", *command_args("bot_find " + bot_with_bidi)));
     },
     {{info_level, "corvane::bots::detour", "set the clan tag for " + bot_with_bidi_shown, true},
      spawned(bot_with_bidi_shown),
      slot_name(human_with_bidi_shown),
      slot_name(bot_with_bidi_shown),
      client_info(bot_with_bidi_shown),
      {info_level, "corvane::structs::cbaseclient", "name : " + bot_with_bidi_shown, true},
      client_info(bot_with_bidi_shown)},
     [](RealPlugin& plugin) {
       no_escaped_character_logged()(plugin);
       EXPECT_EQ(plugin.game().slot(1)->name, human_with_bidi);
       EXPECT_EQ(plugin.game().slot(2)->name, bot_with_bidi);
     }},
    // A name field with no zero byte ends at the field's end, in the dumps
    // and in bot_find's comparison.
    {"NameFillingItsField",
     Field::None,
     [](RealPlugin& plugin) {
       std::byte* alpha = plugin.client(0);
       const auto name = corvane::offsets::engine::client::name;
       std::memcpy(name.in(alpha).data(), field_filling_name.data(), name.size);
       std::memcpy(alpha + name.end(), beyond_the_name.data(), beyond_the_name.size());
       plugin.run("peak_connected_clients");
       plugin.run("bots_peak");
       plugin.run("bot_find " + field_filling_name);
     },
     {slot_name(field_filling_name), client_info(field_filling_name), client_info(field_filling_name)},
     [](RealPlugin&) {
       for (const auto& record : CapturedLog::records()) {
         EXPECT_EQ(record.message.find(beyond_the_name), std::string::npos) << record.message;
       }
     }},
    // Clan tags for bots, from bot_clang_tag: the first 16 characters, one
    // byte each.
    {"BotTag17Characters",
     Field::NextClientTag,
     [](RealPlugin& plugin) {
       plugin.run("bot_clang_tag " + letters(17));
       plugin.run("bot_spawn Tagged");
     },
     {spawned("Tagged")},
     client_tag_is(1, letters(16))},
    {"BotTag300Characters",
     Field::NextClientTag,
     [](RealPlugin& plugin) {
       plugin.run("bot_clang_tag " + letters(300));
       plugin.run("bot_spawn Tagged");
     },
     {spawned("Tagged")},
     client_tag_is(1, letters(16))},
    // The console frees each value it replaces: natively, under
    // AddressSanitizer, a read of a replaced value ends the row.
    {"BotTagReplacedOverAndOver",
     Field::NextClientTag,
     [](RealPlugin& plugin) {
       for (std::size_t n = 0; n < 1000; ++n) plugin.run("bot_clang_tag " + letters(1 + n % 40));
       plugin.run("bot_clang_tag LAST");
       plugin.run("bot_spawn Tagged");
     },
     {spawned("Tagged")},
     client_tag_is(1, "LAST")},
    // é is U+00E9, the invalid byte 0xFF becomes U+FFFD: its low byte is 0xFD.
    {"BotTagWithBytesAbove0x7F",
     Field::NextClientTag,
     [](RealPlugin& plugin) {
       plugin.run("bot_clang_tag \xC3\xA9\xFFx");
       plugin.run("bot_spawn Tagged");
     },
     {spawned("Tagged")},
     client_tag_is(1, "\xE9\xFDx")},
    // Clan tags by hand: the bytes after the written ones keep what they held.
    {"SetTagWithNul",
     Field::AlphaPlayerTag,
     raw("set_clan_tag", "set_clan_tag 0 TA\0G"s),
     {setting()},
     alpha_player_tag_is("TAT")},
    {"SetTag17Characters",
     Field::AlphaPlayerTag,
     line("set_clan_tag 0 " + letters(17)),
     {setting()},
     alpha_player_tag_is(letters(16))},
    {"SetTag300Characters",
     Field::AlphaPlayerTag,
     line("set_clan_tag 0 " + letters(300)),
     {setting()},
     alpha_player_tag_is(letters(16))},
    {"SetTagWithBytesAbove0x7F",
     Field::AlphaPlayerTag,
     line("set_clan_tag 0 \xFF\xC3\xA9"),
     {setting()},
     alpha_player_tag_is("\xFD\xE9T")},
    // The slot word of set_clan_tag: the lookup index is the slot + 1.
    {"SlotMinus1",
     Field::AlphaPlayerTag,
     line("set_clan_tag -1 TAG"),
     {setting(), not_found()},
     alpha_player_tag_is("BOT")},
    {"SlotInt32Max", Field::AlphaPlayerTag, line("set_clan_tag 2147483647 TAG"), {}, alpha_player_tag_is("BOT")},
    {"SlotInt32Min",
     Field::AlphaPlayerTag,
     line("set_clan_tag -2147483648 TAG"),
     {setting(), not_found()},
     alpha_player_tag_is("BOT")},
    {"SlotPlusAlone", Field::AlphaPlayerTag, line("set_clan_tag + TAG"), {}, alpha_player_tag_is("BOT")},
    {"Slot99999999999", Field::AlphaPlayerTag, line("set_clan_tag 99999999999 TAG"), {}, alpha_player_tag_is("BOT")},
    {"SlotWithoutTag", Field::AlphaPlayerTag, line("set_clan_tag 0"), {}, alpha_player_tag_is("BOT")},
    {"NoWords",
     Field::AlphaPlayerTag,
     [](RealPlugin& plugin) {
       for (const std::string_view command : {"set_clan_tag", "bot_find"}) {
         EXPECT_TRUE(plugin.call(command, *command_args(std::string(command) + "  \t ")));
         EXPECT_TRUE(plugin.call(command, *command_args("")));
       }
     },
     {},
     alpha_player_tag_is("BOT")},
    // Command lines around the 512-byte buffer. Past the buffer, the engine's
    // bytes go on with digits: read as part of the team word, they would
    // make it too long for a team.
    {"Line511Bytes",
     Field::NextClientTag,
     raw("bot_spawn", spawn_line_ending_at(511, "Short", "3")),
     {spawned("Short")},
     slot_is(1, "Short", 3)},
    {"Line512Bytes",
     Field::NextClientTag,
     raw("bot_spawn", spawn_line_ending_at(512, "Full", "3")),
     {spawned("Full")},
     slot_is(1, "Full", 3)},
    {"Line600Bytes",
     Field::NextClientTag,
     raw("bot_spawn", spawn_line_ending_at(512, "Wide", "3") + std::string(88, '0')),
     {spawned("Wide")},
     slot_is(1, "Wide", 3)},
    // 64 bots on a 32-slot server: 31 more fit beside Alpha.
    {"SixtyFourBotsOn32Slots", Field::None,
     [](RealPlugin& plugin) {
       for (int n = 0; n < 64; ++n) plugin.run("bot_spawn");
     },
     sixty_four_spawns(),
     [](RealPlugin& plugin) {
       const auto before = plugin.game().slot(31)->null_commands;
       plugin.game().run_tick();
       EXPECT_EQ(plugin.game().slot(31)->null_commands, before + 1);
       EXPECT_EQ(plugin.game().stray_null_commands(), 0u);
     }},
};

class BadInput : public ::testing::TestWithParam<Row> {};

TEST_P(BadInput, HasAClearOutcomeAndTheServerRuns) {
  VELLOC_ONCE_PER_PROCESS();
  const Row& row = GetParam();
  auto loaded = RealPlugin::load(fakes::game_directory(), fakes::Console::create_object());
  ASSERT_TRUE(loaded) << loaded.error();
  RealPlugin& plugin = **loaded;
  plugin.start_engine();
  ASSERT_TRUE(plugin.start_server());
  plugin.run("bot_spawn Alpha 2");
  ASSERT_EQ(plugin.game().slot(0)->name, "Alpha");

  std::optional<FieldGuard> guard;
  if (row.written == Field::NextClientTag) {
    guard.emplace(plugin.client(1) + corvane::offsets::engine::client::clan_tag.offset);
  } else if (row.written == Field::AlphaPlayerTag) {
    guard.emplace(plugin.player(0) + corvane::offsets::server::player::clan_tag.offset);
  }
  CapturedLog::clear();

  ASSERT_TRUE(returns([&] { row.input(plugin); }));

  EXPECT_TRUE(holds_report(CapturedLog::records(), row.report));
  if (guard) {
    EXPECT_TRUE(guard->intact()) << "a byte beside the clan tag changed";
  }
  if (row.outcome) row.outcome(plugin);
  EXPECT_TRUE(still_ticks(plugin.game()));
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadInput, ::testing::ValuesIn(rows),
                         [](const ::testing::TestParamInfo<Row>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace sim::reliability
