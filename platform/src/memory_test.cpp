#include "platform/memory.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "platform/abi.h"

namespace {

PLATFORM_MSABI int function_in_the_image(int value) { return value + 1; }

std::uintptr_t image_address() { return reinterpret_cast<std::uintptr_t>(&function_in_the_image); }

TEST(ExecutableMemory, LiesInTheWindowAndRuns) {
  constexpr std::uintptr_t reach = std::uintptr_t{1} << 30;
  const std::uintptr_t anchor = image_address();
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

TEST(ExecutableMemory, FailsWhenTheWindowHasNoRoom) {
  // Empty, and one page that the image itself occupies.
  const std::uintptr_t page = image_address() / platform::page_size() * platform::page_size();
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
  EXPECT_EQ(changed.error().operation, platform::MemoryError::Operation::Protect);
}

}  // namespace
