/*
 * Tests the memory functions against the running process itself, with a function of the test's own
 * image as the anchor address. Allocation is checked for placement, sharing of blocks and refusal,
 * and protection changes for a full round trip and for unmapped memory. The allocator's blocks
 * outlive each test, so the checks on committed memory compare differences, not totals.
 */
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "platform/abi.h"

namespace {

// Serves as an address known to be mapped and executable, and as a call that shows the page still
// runs after its protection was changed.
PLATFORM_MSABI int function_in_the_image(int value) { return value + 1; }

std::uintptr_t image_address() { return reinterpret_cast<std::uintptr_t>(&function_in_the_image); }

TEST(ExecutableMemory, LiesInTheWindowAndRuns) {
  constexpr std::uintptr_t reach = std::uintptr_t{1} << 30;
  const std::uintptr_t anchor = image_address();
  // One window ends at the anchor and the other starts there, so memory has to be found both below
  // and above the image.
  for (const auto& [lowest, highest] : {std::pair{anchor - reach, anchor}, std::pair{anchor, anchor + reach}}) {
    const auto memory = platform::allocate_executable(lowest, highest, anchor, 64);
    ASSERT_TRUE(memory.has_value());
    EXPECT_GE(*memory, lowest);
    EXPECT_LE(*memory, highest);

    // mov eax, 42; ret
    const std::array<std::uint8_t, 6> code{0xB8, 42, 0, 0, 0, 0xC3};
    std::memcpy(reinterpret_cast<void*>(*memory), code.data(), code.size());
    platform::flush_instruction_cache(*memory, code.size());
    EXPECT_EQ(reinterpret_cast<int(PLATFORM_MSABI*)()>(*memory)(), 42);

    const auto region = platform::query_region(*memory);
    ASSERT_TRUE(region.has_value());
    EXPECT_LE(region->base, *memory);
    EXPECT_GT(region->base + region->size, *memory);
    EXPECT_TRUE(region->readable);
  }
}

// A thousand small requests near one address fill one shared block, slot
// after slot; a window that no block lies in gets a block of its own there.
TEST(ExecutableMemory, SmallRequestsShareBlocks) {
  constexpr std::uintptr_t reach = std::uintptr_t{1} << 30;
  constexpr std::size_t block = 64 * 1024;
  const std::uintptr_t anchor = image_address();
  const std::size_t committed_before = platform::executable_memory_committed();
  std::vector<std::uintptr_t> slots;
  for (int i = 0; i < 1000; ++i) {
    const auto slot = platform::allocate_executable(anchor - reach, anchor + reach, anchor, 40);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(*slot % 16, 0u);
    EXPECT_GE(*slot, anchor - reach);
    EXPECT_LE(*slot, anchor + reach);
    slots.push_back(*slot);
  }
  // At most, not exactly, one block: 40 bytes round up to a 48-byte slot, and 1000 slots take
  // 48000 of 65536 bytes, but a block left by an earlier test may serve some or all of them.
  EXPECT_LE(platform::executable_memory_committed() - committed_before, block);
  std::size_t adjacent = 0;
  for (std::size_t i = 1; i < slots.size(); ++i) adjacent += slots[i] == slots[i - 1] + 48 ? 1u : 0u;
  // A thousand slots make 999 neighbouring pairs, and 998 must be exactly 48 apart. The one
  // exception allows for an older block filling up midway.
  EXPECT_GE(adjacent, slots.size() - 2) << "at most one change of block";

  // Earlier windows in these tests end at anchor + reach, so no existing block can lie in one that
  // starts at anchor + 3 * reach. The first request must therefore place a block, and the second
  // must share it.
  const std::uintptr_t far = anchor + 3 * reach;
  const std::size_t committed_far = platform::executable_memory_committed();
  const auto first = platform::allocate_executable(far, far + reach, far, 40);
  const auto second = platform::allocate_executable(far, far + reach, far, 40);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_GE(*first, far);
  EXPECT_EQ(*second, *first + 48);
  EXPECT_EQ(platform::executable_memory_committed() - committed_far, block);
}

TEST(ExecutableMemory, FailsWhenTheWindowHasNoRoom) {
  // Empty, and one page that the image itself occupies.
  const std::uintptr_t page = image_address() / platform::page_size() * platform::page_size();
  // The lowest address is above the highest, which is refused before any block is looked at.
  EXPECT_FALSE(platform::allocate_executable(page + 1, page, page, 64).has_value());
  const auto occupied = platform::allocate_executable(page, page, page, 64);
  ASSERT_FALSE(occupied.has_value());
  EXPECT_EQ(occupied.error().operation, platform::MemoryError::Operation::Allocate);
}

// The image's code page made writable and back, as a patch does it.
TEST(PageProtection, ChangesAndRestores) {
  const std::uintptr_t address = image_address();
  const auto before = platform::query_region(address);
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->readable);

  // A size of 1 still changes the whole page. The new rights include execution because this page
  // holds code that may be running.
  const auto old = platform::set_protection(address, 1, platform::read_write_execute());
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->native, before->protection.native);
  const auto restored = platform::set_protection(address, 1, *old);
  ASSERT_TRUE(restored.has_value());

  const auto after = platform::query_region(address);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->protection.native, before->protection.native);
  EXPECT_EQ(function_in_the_image(1), 2);
}

TEST(PageProtection, ReportsUnmappedMemory) {
  EXPECT_FALSE(platform::query_region(0).has_value());
  const auto changed = platform::set_protection(0, 1, platform::read_write_execute());
  ASSERT_FALSE(changed.has_value());
  // The operation is Protect on both systems, although on POSIX it is the preceding region query
  // that fails.
  EXPECT_EQ(changed.error().operation, platform::MemoryError::Operation::Protect);
}

}  // namespace
