/*
 * Checks the image queries against a real library, which the fixture loads before each of its
 * tests and releases afterwards. The fixture turns the addresses of two exports into offsets from
 * the module's base, and the tests compare these with the reported size, code extents and page
 * access. Two further tests need no library and cover places where there is nothing to describe.
 */
#include "platform/module_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/module.h"

namespace {

// The test library, loaded for the test's duration, with the offsets of what
// it exports.
class TestLibraryImage : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto loaded =
        platform::load_module(platform::executable_path()->parent_path() / PLATFORM_TEST_LIBRARY_FILE, 0);
    ASSERT_TRUE(loaded);
    module_ = *loaded;
    // symbol() looks names up in module_, so module_ has to be stored before the offsets are
    // taken.
    marker_ = symbol("platform_test_marker") - module_.base;
    object_ = symbol("platform_test_object") - module_.base;
  }
  void TearDown() override { EXPECT_TRUE(platform::release_module(module_)); }

  std::uintptr_t symbol(const char* name) const {
    return reinterpret_cast<std::uintptr_t>(platform::find_export(module_, name));
  }

  platform::LoadedModule module_{};
  std::uint64_t marker_ = 0;
  std::uint64_t object_ = 0;
};

TEST_F(TestLibraryImage, HeadersGiveAnImageThatHoldsWhatTheModuleExports) {
  const auto headers = platform::read_image_headers(module_.base);
  ASSERT_TRUE(headers);
  EXPECT_GT(headers->size, marker_);
  // The object's end may coincide with the image's end, whereas the marker's first byte must lie
  // before it.
  EXPECT_GE(headers->size, object_ + sizeof(int[64]));
#if defined(_WIN32)
  EXPECT_TRUE(headers->time_stamp);
  ASSERT_TRUE(headers->exception_directory) << "x64 code lists its functions";
  EXPECT_LE(headers->exception_directory->rva + headers->exception_directory->size, headers->size);
#else
  EXPECT_FALSE(headers->time_stamp) << "an ELF file has no time stamp";
  EXPECT_FALSE(headers->exception_directory);
  EXPECT_EQ(platform::module_file(module_.base)->filename(), PLATFORM_TEST_LIBRARY_FILE);
#endif
}

TEST_F(TestLibraryImage, CodeIsExecutableAndObjectsAreWritable) {
  const common::MemoryAccess code = platform::range_access(module_.base + marker_, 5);
  EXPECT_TRUE(code.readable);
  EXPECT_TRUE(code.executable);
  EXPECT_FALSE(code.writable);
  const common::MemoryAccess object = platform::range_access(module_.base + object_, sizeof(int[64]));
  EXPECT_TRUE(object.readable);
  EXPECT_TRUE(object.writable);
  EXPECT_FALSE(object.executable);
}

TEST_F(TestLibraryImage, CodeExtentsHoldTheExportedFunctionAndNoObject) {
  const auto headers = platform::read_image_headers(module_.base);
  ASSERT_TRUE(headers);
  const auto holds = [&](std::uint64_t rva) {
    return std::any_of(headers->code.begin(), headers->code.end(), [&](const platform::ImageExtent& extent) {
      // The lower bound is tested first so that the unsigned subtraction cannot wrap. For an
      // extent at 0x1000 of 0x200 bytes, 0x11FF is held and 0x1200 is not.
      return rva >= extent.rva && rva - extent.rva < extent.size;
    });
  };
  EXPECT_TRUE(holds(marker_));
  EXPECT_FALSE(holds(object_));
  for (const platform::ImageExtent& extent : headers->code) EXPECT_LE(extent.rva + extent.size, headers->size);
}

TEST(RangeAccess, NothingWhereAnyPageIsUnmapped) {
  const common::MemoryAccess none = platform::range_access(0, 8);
  EXPECT_FALSE(none.readable || none.writable || none.executable);
  // Adding 8 to UINTPTR_MAX - 2 wraps round to 5, which is below the start, so range_access gives
  // up before it queries a region.
  const common::MemoryAccess wrapping = platform::range_access(UINTPTR_MAX - 2, 8);
  EXPECT_FALSE(wrapping.readable || wrapping.writable || wrapping.executable);
}

TEST(ReadImageHeaders, NothingWhereNoImageStarts) {
  // On Windows the zeros fail the check of the DOS signature; elsewhere the loader knows no object
  // with this base. The array is static, so it is mapped and readable, which the Windows reader
  // needs.
  alignas(16) static const unsigned char zeros[0x1000] = {};
  const auto address = reinterpret_cast<std::uintptr_t>(zeros);
  EXPECT_FALSE(platform::read_image_headers(address));
#if !defined(_WIN32)
  EXPECT_FALSE(platform::module_file(address));
#endif
}

}  // namespace
