#pragma once

// Small module files made for tests: one executable section holding the
// given functions, and the list of their starts that the format keeps.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace binfile::testing {

using Code = std::vector<std::uint8_t>;

struct TestFile {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint64_t> function_rvas;  // in the order given
};

// The functions follow one another from RVA 0x1000 (or the given code RVA),
// each at a 16-byte boundary with int3 padding between them; the code
// section ends right after the last one.
inline constexpr std::uint64_t kCodeRva = 0x1000;

// A PE32+ image whose exception directory lists the functions, in a .pdata
// section at RVA 0x100000 or the first page past the code; the image ends a
// page after it.
TestFile make_pe_file(const std::vector<Code>& functions, std::uint64_t code_rva = kCodeRva);

// An ELF64 shared object whose .symtab lists the functions, along with
// symbols that are not function starts: an object, an undefined function, a
// function without a size, and an alias of the first function.
TestFile make_elf_file(const std::vector<Code>& functions);

// Appends `copies` section headers to a file made by make_elf_file, each
// describing its .symtab again, the k-th one moved k * `offset_step` bytes
// into the file (0: the same table each time).
void repeat_symbol_table(TestFile& file, std::size_t copies, std::uint64_t offset_step);

}  // namespace binfile::testing
