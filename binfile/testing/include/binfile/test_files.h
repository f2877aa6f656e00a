#pragma once

// Small module files made for tests: one executable section holding the
// given functions, and the list of their starts that the format keeps.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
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
inline constexpr std::uint64_t default_code_rva = 0x1000;
// The ImageBase every PE file made here is linked for.
inline constexpr std::uint64_t preferred_base = 0x180000000;

// A PE32+ image whose exception directory lists the functions, in a .pdata
// section at RVA 0x100000 or the first page past the code; the image ends a
// page after it.
TestFile make_pe_file(const std::vector<Code>& functions, std::uint64_t code_rva = default_code_rva);

// An entry of an exception directory: [begin, end) and, for a fragment, the
// entry (an index into the directory) that its unwind information chains it
// to.
struct DirectoryEntry {
  std::uint32_t begin;
  std::uint32_t end;
  std::optional<std::size_t> chained_to;
};

// Like make_pe_file, with the exception directory holding `entries` in the
// given order, each with unwind information of its own (one unwind code,
// then the chained entry of a fragment) after the entries in .pdata.
TestFile make_pe_file(const std::vector<Code>& functions, const std::vector<DirectoryEntry>& entries,
                      std::uint64_t code_rva = default_code_rva);

// The file's image as a loader maps it: SizeOfImage bytes, the headers at
// the start and each section's bytes at its RVA.
std::vector<std::uint8_t> map_pe_image(const TestFile& file);

// The offset of the data directories in a file made by make_pe_file.
inline constexpr std::size_t pe_data_directories = 0x98 + 112;

// A base relocation: its type (3 HIGHLOW, 10 DIR64, 0 padding, ...) and the
// RVA it rewrites.
struct BaseRelocation {
  std::uint32_t rva;
  std::uint16_t type;
};

// Adds a .reloc section to a file made by make_pe_file, at the end of its
// image, and the base relocation directory there: one block for each run of
// `relocations` in one page, in the given order. The image grows by a page.
void add_base_relocations(TestFile& file, const std::vector<BaseRelocation>& relocations);

// Where the next section added to a file made by make_pe_file begins: at
// the end of its image.
std::uint32_t image_end(const TestFile& file);

// Adds a read-only data section holding `data` at image_end; returns its RVA.
std::uint32_t add_read_only_data(TestFile& file, const Code& data);

// Adds an export directory in a section of its own, naming each function
// of `exports` (a name and its RVA) in the given order.
struct TestExport {
  std::string name;
  std::uint32_t rva;
};
void add_exports(TestFile& file, const std::vector<TestExport>& exports);

// The offset of the section table in a file made by make_pe_file.
inline constexpr std::size_t pe_section_table = 0x98 + 0xF0;

// An ELF64 shared object whose .symtab lists the functions, along with
// symbols that are not function starts: an object, an undefined function, a
// function without a size, and an alias of the first function.
TestFile make_elf_file(const std::vector<Code>& functions);

// Appends `copies` section headers to a file made by make_elf_file, each
// describing its .symtab again, the k-th one moved k * `offset_step` bytes
// into the file (0: the same table each time).
void repeat_symbol_table(TestFile& file, std::size_t copies, std::uint64_t offset_step);

}  // namespace binfile::testing
