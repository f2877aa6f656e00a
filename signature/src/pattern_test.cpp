#include "signature/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace signature {
namespace {

using Kind = PatternError::Kind;

TEST(ParseSignature, ReadsBytesAndWildcardsInEverySpelling) {
  const struct {
    std::string text;
    std::string canonical;
  } cases[] = {
      {"48 89 5C 24 ?? 57 48 83 EC 20", "48 89 5C 24 ?? 57 48 83 EC 20"},
      {"48895c24 ? 57", "48 89 5C 24 ?? 57"},  // runs of pairs, lower case, one '?'
      {"  \t e8 ?? ?? ?? ??\t", "E8 ?? ?? ?? ??"},
      {"?? ?? 00", "?? ?? 00"},  // wildcards first; 00 is a fixed byte
      {"ff", "FF"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_signature(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << describe(parsed.error());
    EXPECT_EQ(format_signature(*parsed), c.canonical) << c.text;
  }
  // The round trip through text does not show the stored arrays, so masks and values are read
  // directly here.
  const auto parsed = parse_signature("48 ?? 5C");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->fixed(0));
  EXPECT_FALSE(parsed->fixed(1));
  EXPECT_EQ(parsed->values()[2], 0x5C);
  EXPECT_EQ(parsed->masks()[1], 0);
}

TEST(ParseSignature, RefusesBadTextWithTheColumn) {
  const std::string longest(max_signature_bytes * 2, 'A');
  const struct {
    std::string text;
    Kind kind;
    std::size_t column;
  } cases[] = {
      {"", Kind::NoFixedByte, 1},
      {"   ", Kind::NoFixedByte, 1},
      {"?? ? ??", Kind::NoFixedByte, 1},
      {"48 8", Kind::OddHex, 4},
      {"48 895 C3", Kind::OddHex, 4},
      {"48 ??? C3", Kind::BadWildcard, 4},
      {"48 4? C3", Kind::BadWildcard, 4},
      {"48 ?4 C3", Kind::BadWildcard, 4},
      {"48 8G C3", Kind::BadCharacter, 5},
      {"48,89", Kind::BadCharacter, 3},
      {"48\n89", Kind::BadCharacter, 3},
      {"48 \xC3\xA9", Kind::BadCharacter, 4},  // non-ASCII
      {"48 ?G", Kind::BadCharacter, 5},        // a bad character before a bad wildcard
      {std::string(1, '\0') + "48", Kind::BadCharacter, 1},
      {longest + " C3", Kind::TooLong, max_signature_bytes * 2 + 2},
      {longest + "C3", Kind::TooLong, max_signature_bytes * 2 + 1},  // inside a run
      {longest + " ??", Kind::TooLong, max_signature_bytes * 2 + 2},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_signature(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.text << ": " << describe(parsed.error());
    EXPECT_EQ(parsed.error().column, c.column) << c.text << ": " << describe(parsed.error());
  }
  EXPECT_TRUE(parse_signature(longest).has_value());
}

TEST(ParseSignature, DescribesTheErrorAtItsColumn) {
  EXPECT_EQ(describe(parse_signature("48 8").error()), "column 4: odd number of hex digits");
  EXPECT_EQ(describe(parse_signature("?? ??").error()), "column 1: no fixed byte");
  EXPECT_EQ(describe(parse_signature("48 x").error()), "column 4: not a hex digit, ? or space");
  EXPECT_EQ(describe(parse_signature("4?").error()), "column 1: a wildcard is a token of its own, ? or ??");
  // 600 digits are 300 bytes; the 257th starts at offset 512, hence column 513.
  EXPECT_EQ(describe(parse_signature(std::string(600, 'A')).error()), "column 513: more than 256 bytes");
}

}  // namespace
}  // namespace signature
