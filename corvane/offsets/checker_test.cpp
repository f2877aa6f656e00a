#include "corvane/offsets/checker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvane::offsets {
namespace {

// A module of 0x10000 bytes: code at [0x1000, 0x3000) with one listed
// function [0x1100, 0x1200) and a fragment of it [0x1400, 0x1480), data at [0x3000, 0x10000) with a listed
// function [0x4000, 0x4100) written there at run time and since made
// writable again.
struct FakeModule {
  std::uint64_t image_size() const { return 0x10000; }
  // The whole range must lie in one region: five bytes at 0x2ffe end at 0x3003, so they count as
  // neither code nor data. The sums can wrap, so this relies on check_entry having done its bounds
  // check first: 0x3000 plus SIZE_MAX wraps to 0x2fff and would pass as data.
  common::MemoryAccess access(std::uint64_t offset, std::uint64_t size) const {
    const bool in_code = offset >= 0x1000 && offset + size <= 0x3000;
    const bool in_data = offset >= 0x3000 && offset + size <= 0x10000;
    return {in_code || in_data, in_data, in_code};
  }
  bool listing_usable() const { return true; }
  std::optional<common::ListedFunction> function_covering(std::uint64_t offset) const {
    return common::function_covering(functions, offset);
  }
  // The third value marks a fragment and gives the start of the function it belongs to.
  std::vector<common::ListedFunction> functions{{0x1100, 0x1200}, {0x1400, 0x1480, 0x1100}, {0x4000, 0x4100}};
};

// Module and name are fixed because check_entry reads only the kind, offset and size; the name
// matters only to refusal_text.
constexpr OffsetEntry entry(OffsetKind kind, std::uintptr_t offset, std::size_t size) {
  return {GameModule::Server, "SomeRunUsercmdFunc", kind, offset, size};
}

TEST(CheckEntry, GivesTheFirstReasonARowDoesNotFitTheModule) {
  using enum OffsetKind;
  const struct {
    const char* what;
    OffsetEntry entry;
    std::optional<std::string> reason;  // none: the row fits
  } cases[] = {
      {"a listed start", entry(HookTarget, 0x1100, 5), std::nullopt},
      {"unlisted code", entry(Function, 0x1300, 1), std::nullopt},
      {"code right after a listed function", entry(Function, 0x1200, 1), std::nullopt},
      {"strictly inside a listed function", entry(HookTarget, 0x1103, 5),
       "is inside the listed function 0x1100..0x1200"},
      {"the last byte of a listed function", entry(Function, 0x11ff, 1),
       "is inside the listed function 0x1100..0x1200"},
      {"the start of a fragment", entry(HookTarget, 0x1400, 5),
       "is inside the listed function 0x1400..0x1480, a fragment of the function at 0x1100"},
      {"inside a fragment", entry(Function, 0x1410, 1),
       "is inside the listed function 0x1400..0x1480, a fragment of the function at 0x1100"},
      {"data", entry(Data, 0x3000, 0x100), std::nullopt},
      {"data inside a listed function", entry(Data, 0x4080, 8), "is inside the listed function 0x4000..0x4100"},
      {"data at a listed function's start", entry(Data, 0x4000, 8), "is inside the listed function 0x4000..0x4100"},
      {"code in data", entry(Function, 0x3800, 1), "is not in executable memory"},
      {"a hook reaching past the code", entry(HookTarget, 0x2ffe, 5), "is not in executable memory"},
      {"data in code", entry(Data, 0x1400, 8), "is not in readable and writable memory"},
      {"data ending exactly at the image's end", entry(Data, 0xff00, 0x100), std::nullopt},
      {"data one byte past the image's end", entry(Data, 0xff00, 0x101),
       "runs past the end of the image of 0x10000 bytes"},
      {"a hook's patch past the image's end", entry(HookTarget, 0xfffe, 5),
       "runs past the end of the image of 0x10000 bytes"},
      {"an offset at the image's end", entry(Function, 0x10000, 1), "lies outside the image of 0x10000 bytes"},
      {"an offset beyond the image", entry(Function, 0x12a53d40, 1), "lies outside the image of 0x10000 bytes"},
      {"a size that wraps around", entry(Data, 0x3000, SIZE_MAX), "runs past the end of the image of 0x10000 bytes"},
  };
  const FakeModule module;
  for (const auto& c : cases) {
    const std::optional<Refusal> refusal = check_entry(c.entry, module);
    EXPECT_EQ(refusal ? std::optional(reason_text(*refusal)) : std::nullopt, c.reason) << c.what;
  }
}

TEST(CheckEntry, AsksNothingOfMemoryOutsideTheImage) {
  struct Facts {
    std::uint64_t image_size() const { return 0x1000; }
    // The members below must not be reached, as the bounds check alone refuses the row.
    // ADD_FAILURE records a failure and goes on, so it can be used where a value must be returned.
    common::MemoryAccess access(std::uint64_t, std::uint64_t) const {
      ADD_FAILURE() << "memory asked about";
      return {};
    }
    bool listing_usable() const {
      ADD_FAILURE() << "the listing asked about";
      return true;
    }
    std::optional<common::ListedFunction> function_covering(std::uint64_t) const {
      ADD_FAILURE() << "functions asked about";
      return std::nullopt;
    }
  };
  EXPECT_TRUE(check_entry(entry(OffsetKind::Data, 0x12a53d40, 8), Facts{}));
}

// A damaged listing cannot vouch for code: every code row is refused, even
// one that no listed function would cover; an object is not code.
TEST(CheckEntry, RefusesCodeWhenTheListingCannotBeUsed) {
  // These members hide those of FakeModule and aren't virtual. They take effect because
  // check_entry is instantiated for Damaged itself; through a FakeModule reference the base's
  // would run.
  struct Damaged : FakeModule {
    bool listing_usable() const { return false; }
    std::optional<common::ListedFunction> function_covering(std::uint64_t) const {
      ADD_FAILURE() << "a damaged listing searched";
      return std::nullopt;
    }
  };
  using enum OffsetKind;
  const Damaged module;
  // With a usable listing both rows would pass: one is a listed start, the other lies in unlisted
  // code.
  for (const OffsetEntry& row : {entry(HookTarget, 0x1100, 5), entry(Function, 0x1300, 1)}) {
    const auto refusal = check_entry(row, module);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(reason_text(*refusal), "cannot be checked against the listed functions");
  }
  EXPECT_FALSE(check_entry(entry(Data, 0x3000, 0x100), module));
  EXPECT_EQ(check_entry(entry(Function, 0x3800, 1), module)->reason, Refusal::Reason::NotExecutable)
      << "memory comes first";
}

}  // namespace
}  // namespace corvane::offsets
