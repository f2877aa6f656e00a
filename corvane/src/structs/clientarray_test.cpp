/*
 * Drives ClientArray over plain memory laid out like the engine's client slots, so that slot
 * addresses, cursor positions and log lines can be checked exactly. The fixture owns a zeroed
 * buffer and a view over it; a test writes names, signon values and bot flags as raw bytes, then
 * reads them back through the view. The cursor is the state these tests share with the code:
 * next() moves it, while searches, walks and the log dump must start at slot 0 whatever it holds.
 * Two further cases cover a walk broken off under a lock and a layout given at run time.
 */
#include "structs/clientarray.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "corvane/offsets/engine.h"
#include "velloc/fatal.h"
#include "velloc/mutex.h"
#include "velloc/testing/captured_log.h"

namespace {

namespace engine = corvane::offsets::engine;
using corvane::CbaseClient;
using corvane::ClientArray;
using velloc::testing::CapturedLog;

// Slot n starts n * stride bytes into the buffer, so the offsets used below are relative to that
// start.
constexpr std::size_t stride = engine::client_stride;

// The engine's 32 client slots, in ordinary memory.
class ClientSlots : public ::testing::Test {
 protected:
  // Needs n below 32: the buffer ends where slot 32 would begin.
  std::byte* slot(std::size_t n) { return &bytes_[n * stride]; }
  // Copies the name without a terminator and relies on the zeroed buffer to end it: "Twin" fills
  // four bytes and the fifth is still 0. Writing a shorter name over a longer one would leave the
  // old tail behind.
  void occupy(std::size_t n, std::string_view name, std::int32_t signon, bool bot) {
    std::memcpy(slot(n) + engine::client::name.offset, name.data(), name.size());
    std::memcpy(slot(n) + engine::client::signon.offset, &signon, sizeof signon);
    slot(n)[engine::client::fake_player.offset] = std::byte{bot ? std::uint8_t{1} : std::uint8_t{0}};
  }
  // Collects slots until next() comes back empty. It starts wherever the cursor stands, so it
  // covers the whole array only when the cursor is at 0.
  std::vector<std::byte*> full_pass(ClientArray& array) {
    std::vector<std::byte*> seen;
    while (const auto client = array.next()) seen.push_back(static_cast<std::byte*>(client->get_addr()));
    return seen;
  }

  // Zeroed, so an untouched slot reads as an empty name, signon "None" and not a bot, which the
  // log test relies on. It must stay declared before array_, whose initializer takes its address,
  // and must not be resized afterwards.
  std::vector<std::byte> bytes_ = std::vector<std::byte>(32 * stride);
  ClientArray array_ = ClientArray::from_addr(bytes_.data());
};

TEST(ClientArrayView, NullAddressIsAFatalFailure) {
  try {
    (void)ClientArray::from_addr(nullptr);
    FAIL() << "no failure";
  } catch (const velloc::FatalFailure& failure) {
    EXPECT_EQ(failure.message(), "how tf");
  }
}

TEST(ClientArrayView, TheEmptyTablesArrayHasNoSlots) {
  ClientArray array;
  EXPECT_EQ(array.get_addr(), nullptr);
  // With no array behind it, next() ends at once and leaves the cursor at 0 instead of counting
  // up.
  EXPECT_FALSE(array.next().has_value());
  EXPECT_EQ(array.cursor(), 0u);
}

TEST_F(ClientSlots, TraversalYieldsThe32SlotsThenEndsAndStartsOver) {
  EXPECT_EQ(array_.cursor(), 0u);
  const std::vector<std::byte*> seen = full_pass(array_);
  ASSERT_EQ(seen.size(), 32u);
  EXPECT_EQ(seen[0], bytes_.data());
  EXPECT_EQ(seen[1], bytes_.data() + stride);
  EXPECT_EQ(seen[31], bytes_.data() + 31 * stride);
  // The call that reported the end also put the cursor back to 0, so the call after it yields slot
  // 0 again and leaves 1, the index of the slot to come.
  EXPECT_EQ(array_.cursor(), 0u);
  EXPECT_EQ(array_.next()->get_addr(), bytes_.data());
  EXPECT_EQ(array_.cursor(), 1u);
}

TEST_F(ClientSlots, SearchStopsAtTheFirstMatchAndPutsTheCursorBack) {
  // Two slots share a name so that the result shows the direction of the search: slot 3 must win
  // over slot 7.
  occupy(3, "Twin", 8, true);
  occupy(5, "Five", 8, true);
  occupy(7, "Twin", 8, false);
  (void)array_.next();  // a cursor left anywhere does not move the search's start

  const auto five = array_.find([](const CbaseClient& client) { return client.get_name() == "Five"; });
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->get_addr(), slot(5));
  // The match was in slot 5, yet the cursor is 0 and not 6: a successful search rewinds too.
  // Without that, the full pass below would miss the leading slots.
  EXPECT_EQ(array_.cursor(), 0u);

  const auto twin = array_.find([](const CbaseClient& client) { return client.get_name() == "Twin"; });
  EXPECT_EQ(twin->get_addr(), slot(3));

  // The next full pass counts from slot 0 again.
  const std::vector<std::byte*> seen = full_pass(array_);
  ASSERT_EQ(seen.size(), 32u);
  for (std::size_t n = 0; n < seen.size(); ++n) EXPECT_EQ(seen[n], slot(n)) << n;
}

TEST_F(ClientSlots, SearchWithoutMatchEndsWithTheCursorAtZero) {
  EXPECT_FALSE(array_.find([](const CbaseClient&) { return false; }).has_value());
  EXPECT_EQ(array_.cursor(), 0u);
}

// to_chars writes neither a prefix nor a terminator, so the string is built from the range it
// filled: address 255 gives "0xff". A 64-bit address needs at most 16 of the 20 characters.
std::string hex(const void* address) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, reinterpret_cast<std::uintptr_t>(address), 16).ptr;
  return "0x" + std::string(digits, end);
}

TEST_F(ClientSlots, LogAllClientsDumpsEverySlotInSevenLines) {
  // Numbers the edicts from 1, so slot 0 logs 1 and slot 31 logs 32; a dump that confused slot and
  // edict would show up.
  for (std::size_t n = 0; n < 32; ++n) {
    const auto edict = static_cast<std::uint16_t>(n + 1);
    std::memcpy(slot(n) + engine::client::edict.offset, &edict, sizeof edict);
  }
  occupy(0, "Alpha", 8, true);
  occupy(4, "Human", 6, false);
  (void)array_.next();
  (void)array_.next();
  // Drops what was captured earlier, so the count below covers the dump alone.
  CapturedLog::clear();

  array_.log_all_clients();

  std::vector<std::string> expected;
  for (std::size_t n = 0; n < 32; ++n) {
    const bool alpha = n == 0, human = n == 4;
    const std::vector<std::string> lines{
        "info about client " + std::to_string(n),
        "addr " + hex(slot(n)),
        "size of ptr : 8",
        "edict : " + std::to_string(n + 1),
        std::string("name : ") + (alpha   ? "Alpha"
                                  : human ? "Human"
                                          : ""),
        std::string("signon : ") + (alpha   ? "Full"
                                    : human ? "Spawn"
                                            : "None"),
        std::string("bot : ") + (alpha ? "true" : "false"),
    };
    expected.insert(expected.end(), lines.begin(), lines.end());
  }
  const auto records = CapturedLog::records();
  // 32 slots times 7 lines.
  ASSERT_EQ(records.size(), 224u);
  EXPECT_EQ(CapturedLog::messages(), expected);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, 2);
    EXPECT_EQ(record.module_path, "corvane::structs::clientarray");
    EXPECT_EQ(record.file, "src\\structs\\clientarray");
  }
  // The cursor stood at 2 before the dump, which still began at slot 0 and left the cursor at 0.
  EXPECT_EQ(array_.cursor(), 0u);
}

TEST_F(ClientSlots, RendersAddressAndCursor) {
  (void)array_.next();
  EXPECT_EQ(fmt::format("{}", array_), "ClientArray { inner: " + hex(bytes_.data()) + ", index: 1 }");
}

// A walk cut short by a fatal failure leaves the cursor mid-array, and the
// lock it held is usable again after one report: the next walk must still
// number the slots from 0, or slot 5 would pass for slot 0.
TEST_F(ClientSlots, AWalkAfterOneThatFailedMidwayStartsAtSlotZero) {
  velloc::Mutex<ClientArray> locked(array_);
  try {
    // The guard lives inside the try block, so unwinding releases it before the lock is taken
    // again below.
    auto array = locked.lock();
    ASSERT_TRUE(array);
    (*array)->for_each([](std::size_t slot, const CbaseClient&) {
      if (slot == 4) velloc::fail("failed at slot 4");
    });
  } catch (const velloc::FatalFailure&) {
  }
  ASSERT_FALSE(locked.lock()) << "the one report of the poisoned lock";
  // next() moves the cursor before the callback sees the slot, so a failure in slot 4 leaves 5.
  // The value is read without taking the lock.
  ASSERT_EQ(locked.unguarded_value().cursor(), 5u);

  auto array = locked.lock();
  ASSERT_TRUE(array);
  std::vector<std::pair<std::size_t, void*>> walked;
  (*array)->for_each(
      [&](std::size_t slot, const CbaseClient& client) { walked.emplace_back(slot, client.get_addr()); });
  ASSERT_EQ(walked.size(), 32u);
  // The cast gives both pairs the same type, which their comparison needs.
  for (std::size_t n = 0; n < 32; ++n) EXPECT_EQ(walked[n], std::make_pair(n, static_cast<void*>(slot(n)))) << n;
  EXPECT_EQ((*array)->cursor(), 0u);

  (void)(*array)->next();
  (void)(*array)->next();
  // The cursor is at 2 here, so slot 0 lies behind it and is found only if the search rewinds
  // first.
  occupy(0, "First", 8, true);
  const auto found = (*array)->find([](const CbaseClient& client) { return client.get_name() == "First"; });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get_addr(), slot(0));
}

}  // namespace

// Another build's layout, as a game-data file states it: every read and
// write goes where it says, and nothing lands where the known build's would.
TEST(ClientArrayView, AResolvedLayoutMovesTheSlotsAndEveryField) {
  // A stride of 0x600, then the offsets of edict, name, signon, clan tag and bot flag, as the
  // writes and reads below use them. Slot 3 therefore starts at byte 0x1200.
  const corvane::offsets::ClientLayout layout{0x600, {0x20}, {0x40}, {0x100}, {0x200}, {0x300}};
  std::vector<std::byte> slots(32 * layout.stride);
  std::byte* slot_3 = &slots[3 * layout.stride];
  const std::uint16_t edict = 4;
  const std::int32_t full = 8;
  std::memcpy(slot_3 + 0x20, &edict, sizeof edict);
  std::memcpy(slot_3 + 0x40, "Moved", 5);
  std::memcpy(slot_3 + 0x100, &full, sizeof full);
  slot_3[0x300] = std::byte{1};

  ClientArray array = ClientArray::from_addr(slots.data(), layout);
  const auto found = array.find([](const CbaseClient& client) { return client.get_name() == "Moved"; });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get_addr(), slot_3);
  EXPECT_EQ(found->get_edict(), 4u);
  EXPECT_EQ(found->get_signon(), corvane::SignonState::Full);
  EXPECT_TRUE(found->is_bot());
  found->set_clan_tag("TAG");
  EXPECT_EQ(std::memcmp(slot_3 + 0x200, "TAG", 3), 0);

  // Rebuilds the whole buffer by hand, because comparing all 32 slots also catches a stray write
  // outside slot 3.
  std::vector<std::byte> expected(32 * layout.stride);
  std::byte* expected_slot_3 = &expected[3 * layout.stride];
  std::memcpy(expected_slot_3 + 0x20, &edict, sizeof edict);
  std::memcpy(expected_slot_3 + 0x40, "Moved", 5);
  std::memcpy(expected_slot_3 + 0x100, &full, sizeof full);
  std::memcpy(expected_slot_3 + 0x200, "TAG", 3);
  expected_slot_3[0x300] = std::byte{1};
  EXPECT_EQ(slots, expected) << "the tag went into its field, and nowhere else";
}
