#include "binfile/exception_directory.h"

#include <gtest/gtest.h>

#include <cstring>

#include "binfile/binary_image.h"
#include "binfile/test_files.h"

namespace binfile {
namespace {

using common::ListedFunction;
using testing::Code;
using testing::DirectoryEntry;

const std::vector<Code> four_functions = {
    {0x55, 0x48, 0x89, 0xE5, 0x5D, 0xC3}, {0x31, 0xC0, 0xC3}, {0x90, 0xC3}, {0xC3}};

// A PE image as mapped in memory, and its directory searched in place there
// (for as long as the image lives).
struct Mapped {
  explicit Mapped(const std::vector<DirectoryEntry>& entries)
      : image(testing::map_pe_image(testing::make_pe_file(four_functions, entries))), entry_count(entries.size()) {}

  std::span<const std::uint8_t> bytes(std::uint64_t rva, std::uint64_t size) const {
    if (rva > image.size() || size > image.size() - rva) return {};
    return std::span(image).subspan(rva, size);
  }
  std::optional<ExceptionDirectory> directory() const {
    return ExceptionDirectory::read(bytes(0x100000, runtime_function_size * entry_count),
                                    [this](std::uint64_t rva, std::uint64_t size) { return bytes(rva, size); });
  }

  std::vector<std::uint8_t> image;
  std::size_t entry_count;
};

// 0x1000 and 0x1020 start functions; 0x1010 is a fragment of the first,
// 0x1030 a fragment of that fragment.
const std::vector<DirectoryEntry> linker_order = {
    {0x1000, 0x1006, std::nullopt}, {0x1010, 0x1013, 0}, {0x1020, 0x1022, std::nullopt}, {0x1030, 0x1031, 1}};

const struct {
  std::uint64_t offset;
  std::optional<ListedFunction> covering;
} lookups[] = {
    {0x0fff, std::nullopt},
    {0x1000, ListedFunction{0x1000, 0x1006}},
    {0x1005, ListedFunction{0x1000, 0x1006}},
    {0x1006, std::nullopt},
    {0x1010, ListedFunction{0x1010, 0x1013, 0x1000}},
    {0x1012, ListedFunction{0x1010, 0x1013, 0x1000}},
    {0x1020, ListedFunction{0x1020, 0x1022}},
    {0x1030, ListedFunction{0x1030, 0x1031, 0x1000}},
    {0x1031, std::nullopt},
    {0xffffffff, std::nullopt},
};

void expect_lookups(const ExceptionDirectory& directory, const char* what) {
  for (const auto& lookup : lookups) {
    EXPECT_EQ(directory.covering(lookup.offset), lookup.covering) << what << " at " << std::hex << lookup.offset;
  }
}

TEST(ExceptionDirectory, FindsTheEntryAndFollowsFragmentsToTheirFunction) {
  const Mapped mapped(linker_order);
  const auto directory = mapped.directory();
  ASSERT_TRUE(directory);
  expect_lookups(*directory, "in the linker's order");
  EXPECT_EQ(directory->functions(),
            (std::vector<ListedFunction>{
                {0x1000, 0x1006}, {0x1010, 0x1013, 0x1000}, {0x1020, 0x1022}, {0x1030, 0x1031, 0x1000}}));
}

// Out of order or overlapping, the same answers come from a sorted copy.
TEST(ExceptionDirectory, AnswersTheSameForADirectoryOutOfOrder) {
  const std::vector<DirectoryEntry> shuffled = {
      {0x1020, 0x1022, std::nullopt}, {0x1030, 0x1031, 3}, {0x1000, 0x1006, std::nullopt}, {0x1010, 0x1013, 2}};
  const Mapped mapped(shuffled);
  const auto directory = mapped.directory();
  ASSERT_TRUE(directory);
  expect_lookups(*directory, "shuffled");

  // The outer one of two nested entries still covers what the inner one leaves.
  const Mapped mapped_nested({{0x1000, 0x1040, std::nullopt}, {0x1010, 0x1013, std::nullopt}});
  const auto nested = mapped_nested.directory();
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->covering(0x1012), (ListedFunction{0x1010, 0x1013}));
  EXPECT_EQ(nested->covering(0x1020), (ListedFunction{0x1000, 0x1040}));
}

TEST(ExceptionDirectory, RefusesAnEntryThatEndsBeforeItBegins) {
  EXPECT_FALSE(Mapped({{0x1000, 0x1006, std::nullopt}, {0x1013, 0x1010, std::nullopt}}).directory());
  EXPECT_TRUE(Mapped({{0x1000, 0x1000, std::nullopt}}).directory()) << "an empty entry covers nothing";
}

// A damaged chain ends where it cannot be read or goes round: the lookup
// still answers.
TEST(ExceptionDirectory, StopsAtAChainItCannotFollow) {
  const Mapped looping({{0x1000, 0x1006, 1}, {0x1010, 0x1013, 0}});
  const auto loop = looping.directory();
  ASSERT_TRUE(loop);
  ASSERT_TRUE(loop->covering(0x1000));
  EXPECT_TRUE(loop->covering(0x1000)->fragment_of);

  Mapped unreadable(linker_order);
  // The chained entry of 0x1010 points its unwind information past the image.
  const std::uint32_t beyond = 0x7FFFFFF0;
  std::memcpy(unreadable.image.data() + 0x100000 + 12 + 8, &beyond, sizeof beyond);
  const auto directory = unreadable.directory();
  ASSERT_TRUE(directory);
  EXPECT_EQ(directory->covering(0x1010), (ListedFunction{0x1010, 0x1013}));
}

// A file's fragments are listed, marked, but are not functions of their own.
TEST(ExceptionDirectory, AFilesFragmentsAreListedButAreNoFunctions) {
  const auto image = parse_binary_image(testing::make_pe_file(four_functions, linker_order).bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->functions, (std::vector<ListedFunction>{{0x1000, 0x1006}, {0x1020, 0x1022}}));
  ASSERT_EQ(image->listed.size(), 4u);
  EXPECT_EQ(image->listed[3], (ListedFunction{0x1030, 0x1031, 0x1000}));
}

}  // namespace
}  // namespace binfile
