/*
 * Checks ConVarHandle's getters and the change_callback wrapper against a zeroed byte buffer used
 * as the engine object. The getter tests write fields through convar_layout, then read them
 * through a handle on the same address. The callback test calls the wrapper directly and inspects
 * what its body left in seen_change.
 */
#include "velloc/wrappers/convars.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// An engine ConVar object, deliberately at an odd address: the handle reads
// its fields without assuming alignment.
class ConVarFixture {
 public:
  ConVarFixture() { storage_.fill(std::byte{0}); }

  void* object() { return storage_.data() + 1; }
  template <class T>
  void set(common::Field<T> field, const T& value) {
    field.write(storage_.data() + 1, value);
  }

 private:
  std::array<std::byte, 0x81> storage_;
};

struct TextCase {
  std::int32_t flags;
  const char* text;
  std::optional<std::string> expected;
};

TEST(ConVarHandle, GetStringReadsTheTextUnlessFlaggedOrAbsent) {
  // A null text or a set 0x1000 bit gives nullopt, while an empty text stays an empty string. In
  // the malformed UTF-8 case, 0xFF, the 0xC3 without its continuation and the cut-off 0xE2 0x82
  // each become one U+FFFD; the a and ( survive.
  const std::vector<TextCase> cases{
      {4, "BOT", "BOT"},
      {0, "", ""},
      {0x1000, "BOT", std::nullopt},
      {0x1004 | 0x20000, "BOT", std::nullopt},
      {4, nullptr, std::nullopt},
      {0x1000, nullptr, std::nullopt},
      {0,
       "\xFF"
       "a\xC3(\xE2\x82",
       "\xEF\xBF\xBD"
       "a\xEF\xBF\xBD(\xEF\xBF\xBD"},
  };
  for (const TextCase& c : cases) {
    ConVarFixture convar;
    convar.set(velloc::convar_layout::flags, c.flags);
    convar.set<const char*>(velloc::convar_layout::value_text, c.text);
    EXPECT_EQ(velloc::ConVarHandle(convar.object()).get_string(), c.expected)
        << "flags " << c.flags << ", text " << testing::PrintToString(c.text == nullptr ? "null" : c.text);
  }
}

TEST(ConVarHandle, GetIntReadsTheSignedIntegerAtItsOffset) {
  ConVarFixture convar;
  convar.set(velloc::convar_layout::value_int, std::int32_t{-7});
  EXPECT_EQ(velloc::ConVarHandle(convar.object()).get_int(), -7);
  convar.set(velloc::convar_layout::value_int, std::int32_t{1});
  EXPECT_EQ(velloc::ConVarHandle(convar.object()).get_int(), 1);
}

// At namespace scope because the body is a template argument and cannot capture a test's locals.
std::optional<velloc::ConVarChange> seen_change;
void record_change(const velloc::ConVarChange& change) {
  // Stored before the failure below, so a failing call still proves that the body ran.
  seen_change = change;
  if (change.old_float < 0) velloc::fail("the body gave up");
}

TEST(ChangeCallback, HandsTheEnginesArgumentsToTheBodyAndContainsItsFailure) {
  ConVarFixture convar;
  const velloc::ChangeCallback callback = &velloc::change_callback<&record_change>;

  callback(convar.object(), "BOT", 2.5f);
  ASSERT_TRUE(seen_change);
  EXPECT_EQ(seen_change->convar.object(), convar.object());
  EXPECT_STREQ(seen_change->old_value, "BOT");
  EXPECT_EQ(seen_change->old_float, 2.5f);

  // Emptied so the next assertion cannot pass on the first call's value.
  seen_change.reset();
  callback(convar.object(), nullptr, -1.0f);  // noexcept: a throw would terminate
  ASSERT_TRUE(seen_change);
  EXPECT_EQ(seen_change->old_value, nullptr);
}

}  // namespace
