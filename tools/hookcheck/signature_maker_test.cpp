#include "signature_maker.h"

#include <gtest/gtest.h>

#include <cstring>

#include "binfile/test_files.h"

namespace hookcheck {
namespace {

using binfile::testing::Code;
using corvane::gamedata::RipStep;
using corvane::offsets::GameModule;
using corvane::offsets::OffsetEntry;
using corvane::offsets::OffsetKind;

constexpr std::uint64_t code_rva = binfile::testing::default_code_rva;

binfile::BinaryImage read(const binfile::testing::TestFile& file) {
  auto image = binfile::parse_binary_image(file.bytes);
  EXPECT_TRUE(image.has_value()) << image.error();
  return image ? std::move(*image) : binfile::BinaryImage{};
}

OffsetEntry code_row(std::uint64_t offset) { return {GameModule::Server, "row", OffsetKind::Function, offset, 1}; }
OffsetEntry data_row(std::uint64_t offset) { return {GameModule::Engine, "object", OffsetKind::Data, offset, 1}; }

Code operator+(Code code, const Code& more) {
  code.insert(code.end(), more.begin(), more.end());
  return code;
}

const Code nops(std::size_t count) { return Code(count, 0x90); }

// Each case is a function of its own, at 16-byte steps from the code's
// start, and its row is the function's start: the first 12 bytes, whole
// instructions, are unique.
TEST(SignatureMaker, WildcardsWhatARebuildChanges) {
  const struct {
    const char* what;
    Code code;
    const char* signature;
  } cases[] = {
      {"call rel32", Code{0xE8, 0x11, 0x22, 0x33, 0x44} + nops(7), "E8 ?? ?? ?? ?? 90 90 90 90 90 90 90"},
      {"jmp rel32", Code{0xE9, 0x11, 0x22, 0x33, 0x44} + nops(7), "E9 ?? ?? ?? ?? 90 90 90 90 90 90 90"},
      {"jne rel32", Code{0x0F, 0x85, 0x11, 0x22, 0x33, 0x44} + nops(6), "0F 85 ?? ?? ?? ?? 90 90 90 90 90 90"},
      // mov dword [rip + x], imm32: the immediate after the displacement stays.
      {"RIP-relative", Code{0xC7, 0x05, 0x11, 0x22, 0x33, 0x44, 0x78, 0x56, 0x34, 0x12} + nops(2),
       "C7 05 ?? ?? ?? ?? 78 56 34 12 90 90"},
      // jne rel8; mov rax, [rip + x]
      {"rel8 stays", Code{0x75, 0x05, 0x48, 0x8B, 0x05, 0x11, 0x22, 0x33, 0x44} + nops(3),
       "75 05 48 8B 05 ?? ?? ?? ?? 90 90 90"},
      // mov rax, imm64, whose immediate a DIR64 relocation rewrites.
      {"relocated", Code{0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8} + nops(2), "48 B8 ?? ?? ?? ?? ?? ?? ?? ?? 90 90"},
      // mov eax, imm32, of which a HIGHLOW relocation covers the last two
      // bytes and two beyond the instruction.
      {"partly relocated", Code{0xB8, 1, 2, 3, 4, 0x31, 0xC0} + nops(5), "B8 01 02 ?? ?? ?? ?? 90 90 90 90 90"},
  };
  std::vector<Code> functions;
  for (const auto& c : cases) functions.push_back(c.code);
  binfile::testing::TestFile file = binfile::testing::make_pe_file(functions);
  binfile::testing::add_base_relocations(file, {{static_cast<std::uint32_t>(file.function_rvas[5] + 2), 10},
                                                {static_cast<std::uint32_t>(file.function_rvas[6] + 3), 3}});
  const binfile::BinaryImage image = read(file);
  std::vector<OffsetEntry> rows;
  for (const std::uint64_t rva : file.function_rvas) rows.push_back(code_row(rva));
  const auto made = make_signatures(image, rows);
  ASSERT_EQ(made.size(), std::size(cases));
  for (std::size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    ASSERT_TRUE(made[i].has_value()) << made[i].error();
    EXPECT_EQ(made[i]->text(), cases[i].signature);
    EXPECT_FALSE(made[i]->signature.rip);
  }
}

// mov [rsp + 8], rbx; push rdi; sub rsp, 0x20; mov rbx, rcx; mov rdi, rcx:
// 16 bytes that two functions share, then mov eax, 1 or 2.
const Code shared_prologue{0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83,
                           0xEC, 0x20, 0x48, 0x8B, 0xD9, 0x48, 0x8B, 0xF9};

TEST(SignatureMaker, GrowsInstructionByInstructionUntilUnique) {
  const binfile::testing::TestFile file = binfile::testing::make_pe_file(
      {shared_prologue + Code{0xB8, 1, 0, 0, 0, 0xC3}, shared_prologue + Code{0xB8, 2, 0, 0, 0, 0xC3}});
  const auto made =
      make_signatures(read(file), std::vector{code_row(file.function_rvas[0]), code_row(file.function_rvas[1])});
  ASSERT_EQ(made.size(), 2u);
  for (const auto& [signature, value] : {std::pair{made[0], "01"}, std::pair{made[1], "02"}}) {
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(signature->text(),
              std::string("48 89 5C 24 08 57 48 83 EC 20 48 8B D9 48 8B F9 B8 ") + value + " 00 00 00");
  }
}

// Code that matches elsewhere however far the signature may grow: to the
// end of its listed function, to 64 bytes, or, for a function the file
// does not list, to its first ret; and bytes that are no instruction.
TEST(SignatureMaker, GivesUpWhenNothingWithinReachIsUnique) {
  const Code long_code = nops(80) + Code{0xC3};
  const Code leaf = Code{0x31, 0xC0, 0xC3} + nops(12);  // xor eax, eax; ret; then more of the function
  const std::vector<Code> functions{shared_prologue, shared_prologue, long_code, long_code, leaf, leaf, {0x06, 0x90}};
  // Every function but the leaves listed.
  std::vector<binfile::testing::DirectoryEntry> entries;
  std::uint32_t at = code_rva;
  std::vector<std::uint64_t> starts;
  for (std::size_t i = 0; i < functions.size(); ++i) {
    starts.push_back(at);
    if (i != 4 && i != 5) entries.push_back({at, at + static_cast<std::uint32_t>(functions[i].size()), std::nullopt});
    at = (at + static_cast<std::uint32_t>(functions[i].size()) + 15) & ~15u;
  }
  const binfile::BinaryImage image = read(binfile::testing::make_pe_file(functions, entries));
  const auto made = make_signatures(
      image, std::vector{code_row(starts[0]), code_row(starts[2]), code_row(starts[4]), code_row(starts[6])});
  ASSERT_EQ(made.size(), 4u);
  const std::string expected[] = {
      "every signature from there matches more than once, up to 16 bytes, where the end of its function at 0x1010 "
      "ends it",
      "every signature from there matches more than once, up to 64 bytes, where the bound of 64 bytes ends it",
      "every signature from there matches more than once, up to 3 bytes, where its first instruction that does not "
      "fall through (at 0x10e2) ends it",
      "the code there does not decode as x86-64",
  };
  for (std::size_t i = 0; i < made.size(); ++i) {
    ASSERT_FALSE(made[i].has_value()) << made[i]->text();
    EXPECT_EQ(made[i].error(), expected[i]);
  }
}

// An instruction at `rva` that opens with `head` (opcode and ModRM), then a
// displacement to `target`, then `tail` (an immediate).
Code rip_relative(const Code& head, std::uint64_t rva, std::uint64_t target, const Code& tail = {}) {
  const std::uint64_t next = rva + head.size() + 4 + tail.size();
  const auto displacement = static_cast<std::int32_t>(static_cast<std::int64_t>(target - next));
  Code code = head;
  code.resize(head.size() + 4);
  std::memcpy(code.data() + head.size(), &displacement, sizeof displacement);
  return code + tail;
}

// The first two functions that reference the object are alike, so neither
// gives a unique signature; the third does, from its instruction on, which
// ends after an immediate. An object nothing references has none.
TEST(SignatureMaker, FindsADataRowThroughTheFirstReferenceThatIsUnique) {
  constexpr std::uint64_t object = 0x5000;
  constexpr std::uint64_t unreferenced = 0x5008;
  const Code test_rax{0x48, 0x85, 0xC0, 0xC3};
  const std::vector<Code> functions{
      rip_relative({0x48, 0x8B, 0x05}, code_rva, object) + test_rax,         // mov rax, [rip + object]
      rip_relative({0x48, 0x8B, 0x05}, code_rva + 0x10, object) + test_rax,  // the same
      Code{0x31, 0xC0} + rip_relative({0xC7, 0x05}, code_rva + 0x22, object, {0x78, 0x56, 0x34, 0x12}) + Code{0xC3},
      rip_relative({0x48, 0x8D, 0x0D}, code_rva + 0x30, unreferenced + 1) + test_rax,  // lea rcx, [rip + object + 1]
  };
  const binfile::testing::TestFile file = binfile::testing::make_pe_file(functions);
  ASSERT_EQ(file.function_rvas[2], code_rva + 0x20);
  const auto made = make_signatures(read(file), std::vector{data_row(object), data_row(unreferenced)});
  ASSERT_EQ(made.size(), 2u);
  ASSERT_TRUE(made[0].has_value()) << made[0].error();
  EXPECT_EQ(made[0]->text(), "C7 05 ?? ?? ?? ?? 78 56 34 12 C3");
  EXPECT_EQ(made[0]->signature.rip, (RipStep{2, 10}));
  ASSERT_FALSE(made[1].has_value());
  EXPECT_EQ(made[1].error(), "no instruction of a listed function references it through a RIP-relative operand");
}

}  // namespace
}  // namespace hookcheck
