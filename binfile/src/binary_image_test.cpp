/*
 * Tests parsing through parse_binary_image and read_binary_image, mostly on small PE and ELF files
 * built in memory from the same three functions. A shared checker compares the parsed functions
 * and their bytes with that input, while other tests patch single fields at fixed offsets and
 * expect an exact result or message. The last tests damage whole files and read the spans of
 * whatever image still parses, so that a bad bound shows up as a crash or a sanitizer report.
 */
#include "binfile/binary_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <random>

#include "binfile/test_files.h"

namespace binfile {
namespace {

using testing::Code;

// The sizes 6, 3 and 2 differ, so a function paired with the wrong entry shows up in its range as
// well as in its bytes.
const std::vector<Code> test_functions = {
    {0x55, 0x48, 0x89, 0xE5, 0x5D, 0xC3},  // push rbp; mov rbp, rsp; pop rbp; ret
    {0x31, 0xC0, 0xC3},                    // xor eax, eax; ret
    {0x90, 0x90},
};

// Pairs each address with the test function of the same index, so rvas may not be longer than
// test_functions. An address of 0x1000 for the first one gives the range 0x1000 to 0x1006.
std::vector<common::ListedFunction> listed(const std::vector<std::uint64_t>& rvas) {
  std::vector<common::ListedFunction> functions;
  for (std::size_t i = 0; i < rvas.size(); ++i) functions.push_back({rvas[i], rvas[i] + test_functions[i].size()});
  return functions;
}

void expect_lists_the_functions(const testing::TestFile& file) {
  const auto image = parse_binary_image(file.bytes);
  // ASSERT leaves only this helper, not the test that called it, so a caller that goes on to use
  // an image has to check its own.
  ASSERT_TRUE(image.has_value()) << image.error();
  ASSERT_EQ(image->functions.size(), test_functions.size());
  EXPECT_EQ(image->functions, listed(file.function_rvas));
  for (std::size_t i = 0; i < test_functions.size(); ++i) {
    const std::span<const std::uint8_t> code = image->code_of(image->functions[i]);
    EXPECT_TRUE(std::ranges::equal(code, test_functions[i])) << i;
  }
  // The code section ends right after the last function.
  const std::uint64_t last = file.function_rvas.back();
  // These lookups pin both ends of the section: from the last function 2 bytes remain, from the
  // first everything up to the same end, padding included, and one address further there is
  // nothing.
  EXPECT_EQ(image->code_at(last).size(), test_functions.back().size());
  EXPECT_EQ(image->code_at(file.function_rvas[0]).size(), last + test_functions.back().size() - file.function_rvas[0]);
  EXPECT_TRUE(image->code_at(last + test_functions.back().size()).empty());
  EXPECT_TRUE(image->code_at(0).empty());
  // The highest address would wrap around in a check that adds to the rva instead of subtracting
  // from it.
  EXPECT_TRUE(image->code_at(~std::uint64_t{0}).empty());
}

TEST(BinaryImage, ListsTheExceptionDirectoryOfAPeFile) {
  const testing::TestFile file = testing::make_pe_file(test_functions);
  expect_lists_the_functions(file);
  // .pdata is data: readable, not code.
  const auto image = parse_binary_image(file.bytes);
  ASSERT_TRUE(image.has_value());
  EXPECT_TRUE(image->code_at(0x100000).empty());
  // An exception directory entry takes 12 bytes, so three functions give 36. bytes_at returns them
  // although code_at refuses the same address.
  EXPECT_EQ(image->bytes_at(0x100000).size(), 12 * test_functions.size());
}

TEST(BinaryImage, ListsTheSizedFunctionSymbolsOfAnElfFile) {
  expect_lists_the_functions(testing::make_elf_file(test_functions));
}

// Sections, and the image's extent and stamp, as a loader would map them.
TEST(BinaryImage, TellsTheImageSizeThePreferredBaseTheTimeStampAndEachSectionsAccess) {
  const auto pe = parse_binary_image(testing::make_pe_file(test_functions).bytes);
  ASSERT_TRUE(pe.has_value());
  // One page of 0x1000 past the start of .pdata at 0x100000, the highest section.
  EXPECT_EQ(pe->image_size, 0x101000u);
  EXPECT_EQ(pe->preferred_base, testing::preferred_base);
  EXPECT_EQ(pe->time_stamp, 0u);
  const Section* code = pe->section_at(testing::default_code_rva);
  ASSERT_NE(code, nullptr);
  EXPECT_TRUE(code->readable && code->executable && !code->writable);
  const Section* pdata = pe->section_at(0x100000);
  ASSERT_NE(pdata, nullptr);
  EXPECT_TRUE(pdata->readable && !pdata->executable && !pdata->writable);
  EXPECT_EQ(pe->section_at(0x800), nullptr) << "headers";
  // No entry here is a fragment of another function, so nothing is listed that is not also a
  // function.
  EXPECT_EQ(pe->listed, pe->functions);

  const auto elf = parse_binary_image(testing::make_elf_file(test_functions).bytes);
  ASSERT_TRUE(elf.has_value());
  EXPECT_FALSE(elf->time_stamp) << "an ELF file has none";
  EXPECT_EQ(elf->preferred_base, 0u);
  EXPECT_EQ(elf->image_size, 0u) << "no loadable segments";
}

// A function symbol may name code that the module writes at run time into a
// zero-filled section: it is listed, but the file holds no code for it.
TEST(BinaryImage, ListsFunctionSymbolsOfZeroFilledSectionsWithoutCode) {
  testing::TestFile file = testing::make_elf_file(test_functions);
  std::uint64_t headers_offset = 0;
  // Offset 40 of an ELF64 header holds the file offset of the section header table.
  std::memcpy(&headers_offset, file.bytes.data() + 40, sizeof headers_offset);
  const std::uint32_t no_bits = 8;
  // Skips the 64 bytes of the null section header, then 4 more to reach the type field of the next
  // one. Its flags stay executable, so only the type can keep the functions out.
  std::memcpy(file.bytes.data() + headers_offset + 64 + 4, &no_bits, sizeof no_bits);  // .text

  const auto image = parse_binary_image(file.bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_TRUE(image->functions.empty());
  EXPECT_EQ(image->listed, listed(file.function_rvas));
  // section_at goes by the size in memory and still finds the section, while code_at goes by the
  // size in the file, which is now 0.
  const Section* zero_filled = image->section_at(file.function_rvas[0]);
  ASSERT_NE(zero_filled, nullptr);
  EXPECT_EQ(zero_filled->file_size, 0u);
  EXPECT_TRUE(image->code_at(file.function_rvas[0]).empty());
}

// A crafted file with many headers for its .symtab: each distinct table is
// read once, and tables that together claim more than the file holds are
// refused, so the work stays within the file's size.
TEST(BinaryImage, ReadsEachSymbolTableOfAnElfFileOnce) {
  testing::TestFile repeated = testing::make_elf_file(test_functions);
  testing::repeat_symbol_table(repeated, 16000, 0);
  // Makes sure that the headers were really added: 16000 of them at 64 bytes each take 1,024,000
  // bytes.
  ASSERT_GT(repeated.bytes.size(), 1000000u);
  expect_lists_the_functions(repeated);

  testing::TestFile overlapping = testing::make_elf_file(test_functions);
  // Unlike the copies above, these do not collapse into one table, so their sizes add up until
  // they exceed the file's.
  testing::repeat_symbol_table(overlapping, 200, 1);
  const auto image = parse_binary_image(overlapping.bytes);
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), "malformed ELF file: the symbol tables claim more than the file holds");
}

// Each block's entries, in whichever order the blocks come; padding and a
// HIGHADJ entry's parameter rewrite nothing.
TEST(BinaryImage, ReadsTheBaseRelocationsOfAPeFile) {
  // Each pair is an address and a relocation type. Type 10 rewrites 8 bytes, type 3 rewrites 4,
  // and types 1, 2 and 4 rewrite 2, while type 0 is padding. The entry at 0x2ff8 comes first here
  // but last in the expected list, which is sorted by address.
  testing::TestFile file = testing::make_pe_file(test_functions);
  testing::add_base_relocations(
      file, {{0x2ff8, 10}, {0x1004, 3}, {0x1000, 10}, {0x1010, 0}, {0x1020, 4}, {0x1024, 2}, {0x1030, 1}});
  const auto image = parse_binary_image(file.bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_EQ(image->relocations,
            (std::vector<Relocation>{{0x1000, 8}, {0x1004, 4}, {0x1020, 2}, {0x1030, 2}, {0x2ff8, 8}}));
  EXPECT_EQ(image->functions, listed(file.function_rvas));

  const auto plain = parse_binary_image(testing::make_pe_file(test_functions).bytes);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->relocations.empty());
  const auto elf = parse_binary_image(testing::make_elf_file(test_functions).bytes);
  ASSERT_TRUE(elf.has_value());
  EXPECT_TRUE(elf->relocations.empty());
}

TEST(BinaryImage, RefusesADamagedBaseRelocationDirectory) {
  testing::TestFile good = testing::make_pe_file(test_functions);
  // The 12 bytes are a header of 8, made of page address and block size, and two entries of 2
  // bytes each. The cases below rely on this layout.
  testing::add_base_relocations(good, {{0x1000, 10}, {0x1008, 10}});  // one block of 12 bytes
  const auto image = parse_binary_image(good.bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  std::uint32_t block = 0;
  // Section headers take 40 bytes, so 80 leads to the third one, and its field at 20 is the file
  // offset of the section's data, where the block starts.
  std::memcpy(&block, good.bytes.data() + testing::pe_section_table + 80 + 20, sizeof block);
  const auto put32 = [](std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  };
  // At block + 4 lies the block's size: 4 is less than its header, and 16 is more than the 12
  // bytes present. At block + 8 lies the first entry, whose top four bits are its type, so 0x5000
  // means type 5. The last case enlarges the size field of data directory 5, the base relocations,
  // at 8 bytes per directory.
  const struct {
    std::size_t at;
    std::uint32_t value;
    const char* message;
  } cases[] = {
      {block + 4, 4, "a base relocation block runs past its directory"},  // smaller than its own header
      {block + 4, 16, "a base relocation block runs past its directory"},
      {block + 8, 0x5000, "a base relocation of a type x86-64 does not use"},
      {testing::pe_data_directories + 5 * 8 + 4, 0x10000, "the base relocation directory lies outside the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Starts from the good bytes each time, so that each message comes from a single damaged
    // field.
    std::vector<std::uint8_t> damaged = good.bytes;
    put32(damaged, c.at, c.value);
    const auto refused = parse_binary_image(damaged);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), std::string("malformed PE file: ") + c.message);
  }
}

TEST(BinaryImage, TellsFilesOfOtherKindsApart) {
  // A file that parses by mistake yields "parsed", which matches none of the expected messages.
  const auto error_of = [](std::vector<std::uint8_t> bytes) {
    const auto image = parse_binary_image(std::move(bytes));
    return image ? std::string("parsed") : image.error();
  };
  EXPECT_EQ(error_of({}), "not a PE32+ or ELF64 file");
  EXPECT_EQ(error_of({'G', 'R', 'O', 'U', 'P', ' ', '(', ')'}), "not a PE32+ or ELF64 file");

  std::vector<std::uint8_t> pe32 = testing::make_pe_file(test_functions).bytes;
  // The two bytes make the optional header's magic 0x010B, which marks PE32; PE32+ has 0x020B.
  pe32[0x98] = 0x0B;
  pe32[0x99] = 0x01;
  EXPECT_EQ(error_of(pe32), "not an x86-64 PE32+ file");

  std::vector<std::uint8_t> elf32 = testing::make_elf_file(test_functions).bytes;
  // Byte 4 of an ELF file is its class, where 1 means 32-bit and 2 means 64-bit.
  elf32[4] = 1;
  EXPECT_EQ(error_of(elf32), "not an x86-64 ELF64 little-endian file");

  // Two bytes are enough to choose the PE parser, which then has to refuse the rest. The six ELF
  // bytes below include class and encoding but end before the machine field at offset 18.
  EXPECT_EQ(error_of({'M', 'Z'}), "malformed PE file: no PE signature");
  EXPECT_EQ(error_of({0x7F, 'E', 'L', 'F', 2, 1}), "malformed ELF file: truncated file header");
}

TEST(BinaryImage, ReportsAFileThatCannotBeRead) {
  const auto image = read_binary_image("/nonexistent/corvane/module.dll");
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), "cannot open the file");
}

// Reads every byte the image hands out, so that the sanitizers see any span
// reaching past the file.
std::uint64_t touch_everything(const BinaryImage& image) {
  std::uint64_t sum = 0;
  for (const common::ListedFunction& function : image.functions) {
    // code_at runs on to the end of the section and code_of stops at the function's end, so both
    // bounds get exercised.
    for (std::uint8_t byte : image.code_at(function.begin)) sum += byte;
    for (std::uint8_t byte : image.code_of(function)) sum += byte;
  }
  for (const Section& section : image.sections) {
    for (std::uint8_t byte : image.bytes_at(section.rva)) sum += byte;
  }
  return sum;
}

// Expects no particular outcome: a damaged copy may be refused or may parse.
void expect_no_crash_on_damaged_copies(const std::vector<std::uint8_t>& good) {
  // Tries every length from empty to one byte short, which cuts each header and table at every
  // possible place.
  for (std::size_t size = 0; size < good.size(); ++size) {
    const auto image = parse_binary_image({good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size)});
    if (image) touch_everything(*image);
  }
  // Every byte of the headers and tables (at the start, and at the end where
  // the test files keep .pdata or the section table) set to the values most
  // likely to break a size or an offset, then random damage anywhere.
  std::vector<std::size_t> positions(std::min<std::size_t>(good.size(), 0x200));
  std::iota(positions.begin(), positions.end(), 0);
  // In a file shorter than 0x400 bytes the two ranges overlap and some positions are tried twice,
  // which does no harm.
  for (std::size_t at = good.size() - std::min<std::size_t>(good.size(), 0x200); at < good.size(); ++at) {
    positions.push_back(at);
  }
  for (std::size_t at : positions) {
    // 0x7F and 0x80 lie on either side of the sign bit, and 0xFF in a high byte makes an offset or
    // size huge enough to wrap when something is added.
    for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0x7F}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
      std::vector<std::uint8_t> damaged = good;
      damaged[at] = value;
      const auto image = parse_binary_image(std::move(damaged));
      if (image) touch_everything(*image);
    }
  }
  // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
  std::mt19937 random(20261222);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::uint8_t> damaged = good;
    for (int i = 0; i < 4; ++i) damaged[random() % damaged.size()] = static_cast<std::uint8_t>(random());
    const auto image = parse_binary_image(std::move(damaged));
    if (image) touch_everything(*image);
  }
}

TEST(BinaryImage, SurvivesDamagedPeFiles) {
  expect_no_crash_on_damaged_copies(testing::make_pe_file(test_functions).bytes);
  // The plain file has no base relocations, so a second file, with blocks for two pages, is needed
  // to damage those as well.
  testing::TestFile relocated = testing::make_pe_file(test_functions);
  testing::add_base_relocations(relocated, {{0x1000, 10}, {0x1008, 3}, {0x2000, 10}});
  expect_no_crash_on_damaged_copies(relocated.bytes);
}

TEST(BinaryImage, SurvivesDamagedElfFiles) {
  expect_no_crash_on_damaged_copies(testing::make_elf_file(test_functions).bytes);
}

}  // namespace
}  // namespace binfile
