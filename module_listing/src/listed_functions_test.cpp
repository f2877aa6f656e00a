/*
 * Checks function listings end to end: against a real library loaded for each fixture test,
 * against memory where no module starts, and, on Windows, against small PE images built by hand.
 * The hand-built images are copied into pages of their own, optionally damaged, and then handed to
 * the listing by base address like a loaded module. Lookups take offsets from that base, so
 * absolute addresses are converted first.
 */
#include "module_listing/listed_functions.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/module.h"

#if defined(_WIN32)
#include <windows.h>

#include "binfile/test_files.h"
#endif

namespace {

// The platform's test library, loaded for the test's duration.
class TestLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto loaded =
        platform::load_module(platform::executable_path()->parent_path() / PLATFORM_TEST_LIBRARY_FILE, 0);
    ASSERT_TRUE(loaded);
    module_ = *loaded;
  }
  void TearDown() override { EXPECT_TRUE(platform::release_module(module_)); }

  std::uint64_t offset_of(const char* name) const {
    return reinterpret_cast<std::uintptr_t>(platform::find_export(module_, name)) - module_.base;
  }

  platform::LoadedModule module_{};
};

TEST_F(TestLibrary, ListsTheExportedFunctionWithItsExtent) {
  const auto listing = module_listing::listed_functions(module_.base);
  ASSERT_TRUE(listing.has_value()) << listing.error();
  const std::uint64_t marker = offset_of("platform_test_marker");

  const auto at_start = listing->covering(marker);
  ASSERT_TRUE(at_start);
  EXPECT_EQ(at_start->begin, marker);
  // This also makes marker + 1 an offset strictly inside the function, which the lookup below
  // relies on.
  EXPECT_GT(at_start->end, marker + 1) << "mov eax, 42 and ret take more than a byte";
  EXPECT_FALSE(at_start->fragment_of);
  const auto inside = listing->covering(marker + 1);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->begin, marker);
  EXPECT_FALSE(listing->covering(offset_of("platform_test_object"))) << "an object is no function";
}

// Readable memory that holds no image gives an empty listing, not an error.
TEST(ListedFunctions, NothingWhereNoImageStarts) {
  alignas(16) static const unsigned char zeros[0x1000] = {};
  const auto listing = module_listing::listed_functions(reinterpret_cast<std::uintptr_t>(zeros));
  ASSERT_TRUE(listing.has_value());
  EXPECT_FALSE(listing->covering(0));
}

#if defined(_WIN32)
// A small PE image laid out in memory as a loader maps it, in pages of its
// own so that their protection can change.
class MappedImage {
 public:
  explicit MappedImage(const std::vector<std::uint8_t>& image) : size_(image.size()) {
    memory_ = static_cast<std::uint8_t*>(VirtualAlloc(nullptr, size_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    std::memcpy(memory_, image.data(), size_);
  }
  // MEM_RELEASE requires a size of 0 and the address that VirtualAlloc returned; it frees the
  // whole reservation.
  ~MappedImage() { VirtualFree(memory_, 0, MEM_RELEASE); }
  // A copy would share memory_, and both destructors would release it.
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;

  std::uintptr_t base() const { return reinterpret_cast<std::uintptr_t>(memory_); }
  std::uint8_t* at(std::size_t offset) { return memory_ + offset; }
  // Protection applies to whole pages, so every page the range touches becomes unreadable.
  // VirtualProtect fails without a place to store the old protection, hence `old`.
  void forbid(std::size_t offset, std::size_t size) {
    DWORD old = 0;
    ASSERT_TRUE(VirtualProtect(memory_ + offset, size, PAGE_NOACCESS, &old));
  }

 private:
  std::size_t size_;
  std::uint8_t* memory_;
};

// The code sizes, 6 and 3 bytes, match the extents 0x1000 to 0x1006 and 0x1010 to 0x1013 given to
// the directory below.
const std::vector<binfile::testing::Code> two_functions = {{0x55, 0x48, 0x89, 0xE5, 0x5D, 0xC3}, {0x31, 0xC0, 0xC3}};

// 0x1000: the first function; 0x1010: a fragment of it.
std::vector<std::uint8_t> image_with_a_fragment() {
  return binfile::testing::map_pe_image(
      binfile::testing::make_pe_file(two_functions, {{0x1000, 0x1006, std::nullopt}, {0x1010, 0x1013, 0}}));
}

// The fragment keeps its own extent but names 0x1000 as the function it belongs to. Offset 0x1008
// falls in the gap between the end at 0x1006 and the next start at 0x1010, so nothing covers it.
TEST(ListedFunctions, FollowsAFragmentToItsFunctionInMemory) {
  MappedImage image(image_with_a_fragment());
  const auto listing = module_listing::listed_functions(image.base());
  ASSERT_TRUE(listing.has_value()) << listing.error();
  EXPECT_EQ(listing->covering(0x1000), (common::ListedFunction{0x1000, 0x1006}));
  EXPECT_EQ(listing->covering(0x1010), (common::ListedFunction{0x1010, 0x1013, 0x1000}));
  EXPECT_FALSE(listing->covering(0x1008));
}

void put32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

// A directory the guard cannot use is an error, never an empty listing.
TEST(ListedFunctions, RefusesADirectoryThatCannotBeUsed) {
  // Data directory entries take 8 bytes, an RVA and then a size, and the exception directory has
  // index 3. Writing at directory_rva moves the directory; writing 4 bytes further on changes its
  // size.
  constexpr std::size_t directory_rva = binfile::testing::pe_data_directories + 3 * 8;
  const struct {
    const char* what;
    // Only lambdas without captures convert to this pointer type; they can still use directory_rva
    // because it is constexpr. In the last case, 0x100000 + 12 is the second 12-byte entry and + 4
    // its end field: 0x100F lies below its begin, 0x1010.
    void (*damage)(MappedImage&);
    const char* error;
  } cases[] = {
      {"outside the image", [](MappedImage& image) { put32(image.at(directory_rva), 0x7FFFF000); },
       "the exception directory lies outside the image"},
      {"reaching past the image", [](MappedImage& image) { put32(image.at(directory_rva + 4), 0x2000); },
       "the exception directory lies outside the image"},
      {"on unreadable pages", [](MappedImage& image) { image.forbid(0x100000, 0x1000); },
       "the exception directory lies on unreadable pages"},
      {"an entry that ends before it begins", [](MappedImage& image) { put32(image.at(0x100000 + 12 + 4), 0x100F); },
       "an exception directory entry ends before it begins"},
  };
  for (const auto& c : cases) {
    // Each case needs a new image, since damaged bytes and forbidden pages would otherwise carry
    // over into the next one.
    MappedImage image(image_with_a_fragment());
    c.damage(image);
    const auto listing = module_listing::listed_functions(image.base());
    ASSERT_FALSE(listing.has_value()) << c.what;
    EXPECT_EQ(listing.error(), c.error) << c.what;
  }
}
#endif

}  // namespace
