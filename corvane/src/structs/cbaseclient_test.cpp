/*
 * Checks the client view against a byte buffer that stands in for the engine's object. Tests place
 * raw values at the known offsets with put() and put_name(), then read them back through a fresh
 * view, or write a tag and inspect the bytes with tag_bytes(). The marker filling shows which
 * bytes a write left alone. Log output goes through CapturedLog, which the tests clear just before
 * the call they measure.
 */
#include "structs/cbaseclient.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/offsets/engine.h"
#include "velloc/testing/captured_log.h"

namespace {

namespace fields = corvane::offsets::engine::client;
using corvane::CbaseClient;
using corvane::SignonState;
using velloc::testing::CapturedLog;

// One engine client object, filled with a marker byte so that any write
// outside a field shows.
class ClientObject : public ::testing::Test {
 protected:
  // Not zero, so a terminator or zero padding added behind a tag would show too.
  static constexpr std::byte marker{0xA5};

  void SetUp() override { bytes_.fill(marker); }

  // The view keeps the buffer's address and no field values, so bytes changed between two calls
  // are seen by the second.
  CbaseClient client() { return *CbaseClient::from_addr(bytes_.data()); }
  void put(std::size_t offset, const void* data, std::size_t size) { std::memcpy(&bytes_[offset], data, size); }
  // Writes the name and its zero byte without regard to the field's size: a name of 64 bytes puts
  // the zero just past the field, which the tests of overlong names rely on.
  void put_name(std::string_view name) {
    put(fields::name.offset, name.data(), name.size());
    bytes_[fields::name.offset + name.size()] = std::byte{0};
  }
  std::string tag_bytes(std::size_t count) const {
    return std::string(reinterpret_cast<const char*>(&bytes_[fields::clan_tag.offset]), count);
  }

  // Has to reach past the last byte that the tests touch, including the one checked behind the tag
  // field, because put() checks no bounds.
  std::array<std::byte, 0x600> bytes_{};
};

TEST(CbaseClientView, NullAddressGivesNothing) { EXPECT_FALSE(CbaseClient::from_addr(nullptr).has_value()); }

TEST(SignonStates, RawValuesMapToTheirStateAndEverythingElseToUnknown) {
  // The cases 9 and 10, and 0 and -1, sit on the two edges of the valid range. INT32_MIN covers
  // the far negative end.
  const struct {
    std::int32_t raw;
    SignonState state;
    std::string_view name;
  } cases[] = {
      {0, SignonState::None, "None"},
      {1, SignonState::Challenge, "Challenge"},
      {2, SignonState::Connected, "Connected"},
      {3, SignonState::New, "New"},
      {4, SignonState::Prespawn, "Prespawn"},
      {5, SignonState::Gettingdata, "Gettingdata"},
      {6, SignonState::Spawn, "Spawn"},
      {7, SignonState::Firstsnap, "Firstsnap"},
      {8, SignonState::Full, "Full"},
      {9, SignonState::Changelevel, "Changelevel"},
      {10, SignonState::Unknown, "Unknown"},
      {255, SignonState::Unknown, "Unknown"},
      {-1, SignonState::Unknown, "Unknown"},
      {-2, SignonState::Unknown, "Unknown"},
      {INT32_MIN, SignonState::Unknown, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corvane::signon_from_raw(c.raw), c.state) << c.raw;
    EXPECT_EQ(corvane::signon_name(corvane::signon_from_raw(c.raw)), c.name) << c.raw;
  }
}

TEST_F(ClientObject, ReadsItsFieldsAtTheirOffsets) {
  const std::uint16_t edict = 0xBEEF;
  const std::int32_t signon = 8;
  put(fields::edict.offset, &edict, sizeof edict);
  put(fields::signon.offset, &signon, sizeof signon);
  put_name("Alpha");
  // All bits set: the flag has to count as true whatever the bits above bit 0 hold.
  bytes_[fields::fake_player.offset] = std::byte{0xFF};

  EXPECT_EQ(client().get_addr(), bytes_.data());
  EXPECT_EQ(client().get_edict(), 0xBEEF);
  EXPECT_EQ(client().get_name(), "Alpha");
  EXPECT_EQ(client().get_signon(), SignonState::Full);
  EXPECT_TRUE(client().is_bot());
}

TEST_F(ClientObject, OnlyBitZeroMarksABot) {
  // 0xFE is 1111 1110 in binary: seven bits set, yet bit 0 is clear, so a plain test for non-zero
  // would wrongly report a bot.
  bytes_[fields::fake_player.offset] = std::byte{0xFE};
  EXPECT_FALSE(client().is_bot());
  bytes_[fields::fake_player.offset] = std::byte{0x01};
  EXPECT_TRUE(client().is_bot());
}

TEST_F(ClientObject, NameWithInvalidUtf8ReadsWithReplacementCharacters) {
  // The literal is split because a hex escape takes every hex digit that follows, and B is one.
  put_name(
      "A\xFF"
      "B");
  // EF BF BD is U+FFFD in UTF-8, standing for the single invalid byte FF.
  EXPECT_EQ(client().get_name(),
            "A\xEF\xBF\xBD"
            "B");
  // Just the first byte becomes zero here; the rest of the earlier name is still behind it and
  // must not be read.
  put_name("");
  EXPECT_EQ(client().get_name(), "");
}

// Without control characters, the log records' form of the name reads as
// get_name() does, up to the end of the field.
TEST_F(ClientObject, TheNameInALogRecordReadsAsGetName) {
  // The lengths surround the 64-byte field: 63 leaves room for the zero byte, 60 + 4 fills the
  // field exactly, and 62 + 4 leaves half a character inside. In the last case 64 invalid bytes
  // grow to 192 bytes of replacement characters, so the output may be longer than the field.
  const std::string names[] = {
      "",
      "Standby_For_BotDrop",
      "A\xFF"
      "B\xE2\x82",
      "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      std::string(63, 'n'),
      std::string(60, 'n') + "\xF0\x9F\x98\x80",
      std::string(62, 'n') + "\xF0\x9F\x98\x80",  // cut inside its last character by the field's end
      std::string(64, '\xFF'),
  };
  for (const std::string& name : names) {
    put_name(name);
    EXPECT_EQ(fmt::format("{}", client().log_name()), client().get_name()) << testing::PrintToString(name);
  }
}

// A name of 64 bytes or more leaves no zero byte in the field: reads end at
// the field's end and never show what follows it.
TEST_F(ClientObject, ANameWithoutAZeroByteEndsAtTheEndOfItsField) {
  const std::string filling(fields::name.size, 'N');
  put_name(filling + "BEYOND");
  EXPECT_EQ(client().get_name(), filling);
  EXPECT_EQ(fmt::format("{}", client().log_name()), filling);

  CapturedLog::clear();
  client().log_client_info();
  EXPECT_EQ(CapturedLog::messages().at(0), "info about client " + filling);
  EXPECT_EQ(CapturedLog::messages().at(3), "name : " + filling);
}

TEST_F(ClientObject, ControlCharactersInTheNameShowAsEscapesInLogRecordsOnly) {
  const std::string name = "Hum\x1b]0;pwned\x07\r\nX\x7f\xC2\x85";
  const std::string shown = "Hum\\x1b]0;pwned\\x07\\x0d\\x0aX\\x7f\\u0085";
  put_name(name);
  EXPECT_EQ(client().get_name(), name) << "comparisons see the name as the game holds it";
  EXPECT_EQ(fmt::format("{}", client().log_name()), shown);

  CapturedLog::clear();
  client().log_client_info();
  EXPECT_EQ(CapturedLog::messages().at(0), "info about client " + shown);
  EXPECT_EQ(CapturedLog::messages().at(3), "name : " + shown);
}

TEST_F(ClientObject, ShortTagOverwritesOnlyItsOwnBytes) {
  // The old Y and Z have to survive, which rules out both a terminator and padding after AB.
  put(fields::clan_tag.offset, "WXYZ\0\0\0\0\0\0\0\0\0\0\0\0", 16);
  client().set_clan_tag("AB");
  EXPECT_EQ(tag_bytes(16), std::string("ABYZ\0\0\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST_F(ClientObject, TagStoresOneBytePerCharacter) {
  // The two bytes decode to U+00E9, whose low 8 bits are E9; the second byte of the field keeps
  // the marker.
  client().set_clan_tag("\xC3\xA9");  // é
  EXPECT_EQ(tag_bytes(2), std::string("\xE9") + static_cast<char>(marker));
  // 0x20AC & 0xFF is 0xAC, which replaces the E9 of the first call.
  client().set_clan_tag("\xE2\x82\xAC");  // €, U+20AC: its low 8 bits
  EXPECT_EQ(tag_bytes(2), std::string("\xAC") + static_cast<char>(marker));
}

TEST_F(ClientObject, EmptyTagChangesNothing) {
  client().set_clan_tag("");
  EXPECT_EQ(tag_bytes(16), std::string(16, static_cast<char>(marker)));
}

TEST_F(ClientObject, TagsOfSixteenCharactersAndMoreFillTheFieldAndNotOneByteMore) {
  for (const std::string tag : {"0123456789ABCDEF", "0123456789ABCDEFG", "0123456789ABCDEF-and-much-more"}) {
    // Puts the marker back, as the previous round has filled the field with the same text and
    // would hide a write that failed.
    SetUp();
    client().set_clan_tag(tag);
    EXPECT_EQ(tag_bytes(16), "0123456789ABCDEF") << tag;
    EXPECT_EQ(bytes_[fields::clan_tag.offset + 16], marker) << tag;
  }
}

TEST_F(ClientObject, TagCountsCharactersNotBytes) {
  // 17 two-byte characters: 16 bytes written, the 17th character dropped.
  std::string tag;
  // 34 bytes in all, so a cut by bytes would keep just 8 characters.
  for (int i = 0; i < 17; ++i) tag += "\xC3\xA9";
  client().set_clan_tag(tag);
  EXPECT_EQ(tag_bytes(16), std::string(16, '\xE9'));
  EXPECT_EQ(bytes_[fields::clan_tag.offset + 16], marker);
}

TEST_F(ClientObject, LogClientInfoWritesItsSixLines) {
  const std::uint16_t edict = 7;
  // Outside 0..9, so the signon line has to read Unknown.
  const std::int32_t signon = 255;
  put(fields::edict.offset, &edict, sizeof edict);
  put(fields::signon.offset, &signon, sizeof signon);
  put_name("Bravo");
  bytes_[fields::fake_player.offset] = std::byte{0};
  CapturedLog::clear();

  client().log_client_info();

  const std::vector<std::string> expected{
      "info about client Bravo",
      "addr " + std::to_string(reinterpret_cast<std::uintptr_t>(bytes_.data())),
      "edict : 7",
      "name : Bravo",
      "signon : Unknown",
      "bot : false",
  };
  // Comparing the whole list also fixes the number and order of the lines. The address is expected
  // in decimal here.
  EXPECT_EQ(CapturedLog::messages(), expected);
  for (const auto& record : CapturedLog::records()) {
    EXPECT_EQ(record.level, 2);
    EXPECT_EQ(record.module_path, "corvane::structs::cbaseclient");
    EXPECT_EQ(record.file, "src\\structs\\cbaseclient");
  }
}

}  // namespace
