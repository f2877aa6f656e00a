/*
 * Checks the text helpers against tables of byte sequences, with emphasis on malformed UTF-8 and
 * on values at the edge of a range. Expected results are written out as bytes, so the decoder is
 * not used to judge itself. The log text tests also sweep a whole range of scalars to find
 * characters that are missed or escaped needlessly.
 */
#include "velloc/text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// The replacement character as its three UTF-8 bytes, used to build the expected texts.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

std::string replaced(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += R;
  return text;
}

// std::string on both sides lets a case hold NUL bytes, which the s suffix preserves.
struct LossyCase {
  std::string bytes;
  std::string expected;
};

TEST(FromUtf8Lossy, KeepsValidTextAndReplacesEachMaximalInvalidSubpartOnce) {
  // In the standard's example F1 80 80, E1 80 and C2 are three sequences cut short, giving three
  // replacements before "b". The lone 80 gives one, and 80 BF gives two, since a continuation byte
  // cannot start a sequence.
  const std::vector<LossyCase> cases{
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"with\0nul"s, "with\0nul"s},
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBD",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBD"},
      // The Unicode standard's own example of the recommended practice.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + replaced(3) + "b" + replaced(1) + "c" + replaced(2) + "d"},
      {"\xC0\xAF", replaced(2)},              // overlong lead bytes never start a sequence
      {"\xE0\x80\xAF", replaced(3)},          // overlong three-byte form
      {"\xF0\x80\x80\xAF", replaced(4)},      // overlong four-byte form
      {"\xED\xA0\x80", replaced(3)},          // a surrogate
      {"\xF4\x90\x80\x80", replaced(4)},      // above U+10FFFF
      {"\xF5\xF8\xFC\xFE\xFF", replaced(5)},  // bytes that never occur
      {"\xE2\x82", replaced(1)},              // cut short at the end
      {"\xF0\x9F\x98", replaced(1)},
      {"\xE2\x82"
       "A",
       R + "A"},  // the breaking byte starts afresh
      {"\xF0\x9F\xC3\xA9", R + "\xC3\xA9"},
      {"\x80\xBF", replaced(2)},  // lone continuation bytes
  };
  for (const LossyCase& c : cases) {
    // PrintToString shows unprintable bytes as escapes, so a failing case can be identified.
    EXPECT_EQ(velloc::from_utf8_lossy(c.bytes), c.expected) << "bytes: " << testing::PrintToString(c.bytes);
  }
}

TEST(FromUtf8Lossy, EveryHighByteAloneBecomesOneReplacement) {
  // 0x80 to 0xFF are 128 bytes. Lead bytes such as C3 are followed by C4 and so on, never by a
  // continuation byte.
  std::string bytes;
  for (int b = 0x80; b <= 0xFF; ++b) bytes.push_back(static_cast<char>(b));
  // Each byte is followed by one that cannot continue it.
  EXPECT_EQ(velloc::from_utf8_lossy(bytes), replaced(128));
}

struct SplitCase {
  std::string text;
  std::vector<std::string> pieces;
};

// Whitespace is judged on decoded scalars, so a multi-byte space separates pieces as a whole and
// runs of spaces make no empty pieces.
TEST(SplitWhitespace, SplitsAtRunsOfUnicodeWhitespaceOnly) {
  // Several literals are split because a hex escape takes in every hex digit after it: "\xA0"
  // directly followed by "b" would be read as one longer escape.
  const std::vector<SplitCase> cases{
      {"", {}},
      {" \t\n\v\f\r ", {}},
      {"one", {"one"}},
      {"  bot_spawn  Alpha   3  ", {"bot_spawn", "Alpha", "3"}},
      {"a\xC2\xA0"
       "b\xE3\x80\x80"
       "c\xE2\x80\xA8"
       "d\xC2\x85"
       "e",
       {"a", "b", "c", "d", "e"}},  // NBSP, U+3000, U+2028, NEL
      {"a\xE2\x80\x8B"
       "b",
       {"a\xE2\x80\x8B"
        "b"}},  // U+200B is not whitespace
      {"a\x1F"
       "b",
       {"a\x1F"
        "b"}},  // nor is a control character like U+001F
      {"\xEF\xBF\xBD \xEF\xBF\xBD", {"\xEF\xBF\xBD", "\xEF\xBF\xBD"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(velloc::split_whitespace(c.text), c.pieces) << "text: " << testing::PrintToString(c.text);
  }
}

TEST(WriteUtf8, WritesEachScalarInItsShortestForm) {
  // The pairs sit on both sides of each change in length: 7F and 80, 7FF and 800, FFFF and 10000,
  // with the highest scalar last.
  const std::pair<char32_t, std::string_view> cases[] = {
      {U'\0', std::string_view("\0", 1)},
      {U'A', "A"},
      {U'\x7F', "\x7F"},
      {U'\x80', "\xC2\x80"},
      {U'\u07FF', "\xDF\xBF"},
      {U'\u0800', "\xE0\xA0\x80"},
      {U'\uFFFD', "\xEF\xBF\xBD"},
      {U'\uFFFF', "\xEF\xBF\xBF"},
      {U'\U00010000', "\xF0\x90\x80\x80"},
      {U'\U0010FFFF', "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& [scalar, expected] : cases) {
    std::string text;
    velloc::write_utf8(scalar, std::back_inserter(text));
    EXPECT_EQ(text, expected) << static_cast<std::uint32_t>(scalar);
  }
}

// The raw bytes given to write_log_text and the text a reader of the log should see.
struct LogTextCase {
  std::string bytes;
  std::string shown;
};

TEST(WriteLogText, ShowsControlAndBidiCharactersAsEscapesAndEverythingElseAsFromUtf8LossyReadsIt) {
  const std::vector<LogTextCase> cases{
      {"", ""},
      {"Standby_For_BotDrop", "Standby_For_BotDrop"},
      {"back\\slash \"quoted\" 100%", "back\\slash \"quoted\" 100%"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0",
       "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
      {"A\xFF"
       "B\xE2\x82",
       "A" + R + "B" + R},
      // A terminal's window-title command, and a line of its own.
      {"Hum\x1b]0;pwned\x07", "Hum\\x1b]0;pwned\\x07"},
      {"name\r\n[info] forged", "name\\x0d\\x0a[info] forged"},
      {"\0\x01\x1f\x20\x7e\x7f"s, "\\x00\\x01\\x1f ~\\x7f"},
      // C1 controls: U+0080, NEL, CSI, U+009F; U+00A0 is no control.
      {"\xC2\x80\xC2\x85\xC2\x9B\xC2\x9F\xC2\xA0", "\\u0080\\u0085\\u009b\\u009f\xC2\xA0"},
      // A lone 0x85 byte is invalid UTF-8, not a C1 control.
      {"\x85", R},
      // A right-to-left override shows the rest of the line reversed.
      {"Alpha\u202EKCATTA", "Alpha\\u202eKCATTA"},
      {"\u202A\u202B\u202C\u202D\u202E", "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\u2066\u2067\u2068\u2069", "\\u2066\\u2067\\u2068\\u2069"},
      {"\u200E\u200F\u061C", "\\u200e\\u200f\\u061c"},
      {"name\u2028[info] forged\u2029", "name\\u2028[info] forged\\u2029"},
      // Their neighbours are no bidi controls: ZWJ, NNBSP, per mille, U+206A.
      {"\u200D\u202F\u2030\u206A", "\u200D\u202F\u2030\u206A"},
      // Text that reads like an escape stays as it is.
      {"Hum\\x1b\\u202e", "Hum\\x1b\\u202e"},
  };
  for (const LogTextCase& c : cases) {
    std::string shown;
    velloc::write_log_text(c.bytes, std::back_inserter(shown));
    EXPECT_EQ(shown, c.shown) << testing::PrintToString(c.bytes);
  }
}

// The table above picks examples; this sweep compares every scalar below U+2100 with a rule stated
// separately here.
TEST(WriteLogText, WritesEveryControlAndBidiCharacterAsAnEscapeOfItsOwn) {
  // The Bidi_Control property, and the line and paragraph separators.
  const auto reorders = [](char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
  };
  // The upper bound takes in both blocks of bidi controls and the separators, and stays clear of
  // the surrogates, which UTF-8 cannot encode.
  for (char32_t c = 0; c < 0x2100; ++c) {
    std::string bytes;
    // Encoded first because write_log_text takes UTF-8 bytes and not scalars.
    velloc::write_utf8(c, std::back_inserter(bytes));
    std::string shown;
    velloc::write_log_text(bytes, std::back_inserter(shown));
    const auto code = static_cast<std::uint32_t>(c);
    // DEL, 0x7F, lies apart from the other short controls and needs its own test.
    if (c < 0x20 || c == 0x7F) {
      EXPECT_EQ(shown, fmt::format("\\x{:02x}", code));
    } else if ((c >= 0x80 && c < 0xA0) || reorders(c)) {
      EXPECT_EQ(shown, fmt::format("\\u{:04x}", code));
    } else {
      // Everything else must pass through byte for byte, so an escape too many fails as well.
      EXPECT_EQ(shown, bytes) << code;
    }
  }
}

}  // namespace

// The grouping matches the lossy string conversion: F0 9F 98 is one truncated sequence and counts
// once, while ED A0 80 encodes a surrogate and counts three times.
TEST(DecodeUtf8Lossy, CountsEachInvalidSubsequenceAsOneScalar) {
  const std::pair<std::string_view, std::u32string> cases[] = {
      {"", U""},
      {"AB", U"AB"},
      {"\xC3\xA9", U"\u00E9"},
      {"\xF0\x9F\x98\x80", U"\U0001F600"},
      {"A\xE9"
       "B",
       U"A\uFFFDB"},
      {"\xF0\x9F\x98", U"\uFFFD"},
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\xFF\xFE", U"\uFFFD\uFFFD"},
  };
  for (const auto& [bytes, expected] : cases) {
    // Eight slots exceed the longest case, so here the end of the text stops the decoding and not
    // the buffer.
    std::array<char32_t, 8> scalars{};
    const std::size_t count = velloc::decode_utf8_lossy(bytes, scalars);
    EXPECT_EQ(std::u32string(scalars.data(), count), expected) << testing::PrintToString(std::string(bytes));
  }
}

TEST(DecodeUtf8Lossy, StopsWhenTheBufferIsFull) {
  // The letter x marks slots that have not been written. Only the first two are offered to the
  // call, so the third must keep its mark.
  std::array<char32_t, 3> scalars{U'x', U'x', U'x'};
  // C3 A9 fills the first slot and FF the second, leaving "abc" unread.
  EXPECT_EQ(velloc::decode_utf8_lossy("\xC3\xA9\xFF"
                                      "abc",
                                      std::span(scalars).first(2)),
            2u);
  EXPECT_EQ(scalars, (std::array<char32_t, 3>{U'\u00E9', U'\uFFFD', U'x'}));
  // An empty buffer is allowed and gives 0, whatever the text holds.
  EXPECT_EQ(velloc::decode_utf8_lossy("abc", std::span<char32_t>()), 0u);
}

TEST(ParseDecimalI32, TakesAnOptionalSignAndDigitsThatFit) {
  // The limits are tried from both sides: -2147483648 fits and 2147483648 does not. The
  // zero-padded 42 shows that the value counts and not the number of digits, while the 26-digit
  // word must fail without overflowing.
  const struct {
    std::string_view word;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"0", 0},
      {"3", 3},
      {"+2", 2},
      {"-1", -1},
      {"-0", 0},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"+2147483647", INT32_MAX},
      {"00000000000000000000042", 42},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999", std::nullopt},
      {"99999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"x", std::nullopt},
      {"1.5", std::nullopt},
      {"2.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
      {"\xD9\xA3", std::nullopt},  // a non-ASCII digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velloc::parse_decimal_i32(c.word), c.value) << '"' << c.word << '"';
  }
}
