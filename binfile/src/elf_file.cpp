/*
 * Builds a BinaryImage from an x86-64 ELF64 file. The file header locates the section and program
 * headers; these give the sections and the image's extent, and the symbol tables come last. Later
 * steps lean on earlier checks: symbols are read without testing each access, because
 * symbol_tables has already confirmed that every table lies inside the file. A malformed structure
 * ends the parse with an error and no partial image, whereas a symbol that cannot be used is
 * merely skipped.
 */
#include "binfile/elf_file.h"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "byte_view.h"
#include "order_functions.h"

namespace binfile {
namespace {

constexpr std::uint8_t class_64 = 2;
constexpr std::uint8_t little_endian = 1;
constexpr std::uint16_t machine_x86_64 = 62;
constexpr std::uint64_t elf_section_header_size = 64;
constexpr std::uint64_t symbol_size = 24;
constexpr std::uint32_t symbol_table = 2;
constexpr std::uint32_t dynamic_symbol_table = 11;
constexpr std::uint8_t binding_global = 1;
constexpr std::uint8_t binding_weak = 2;
constexpr std::uint32_t no_bits = 8;
constexpr std::uint64_t flag_write = 0x1;
constexpr std::uint64_t flag_alloc = 0x2;
constexpr std::uint64_t flag_executable = 0x4;
constexpr std::uint8_t symbol_function = 2;
// Section indices from here up have special meanings, such as absolute or common symbols, and do
// not point into the section table.
constexpr std::uint16_t first_reserved_index = 0xFF00;
constexpr std::uint64_t program_header_size = 56;
constexpr std::uint32_t load_segment = 1;

common::Unexpected<ReadError> malformed(const char* what) {
  return common::Unexpected{ReadError{std::string("malformed ELF file: ") + what}};
}

struct SectionHeader {
  std::uint32_t type = 0;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t entry_size = 0;
  std::uint32_t link = 0;  // a symbol table's string table
};

std::optional<SectionHeader> read_section_header(const ByteView& file, std::uint64_t header) {
  const auto type = file.read<std::uint32_t>(header + 4);
  const auto flags = file.read<std::uint64_t>(header + 8);
  const auto address = file.read<std::uint64_t>(header + 16);
  const auto offset = file.read<std::uint64_t>(header + 24);
  const auto size = file.read<std::uint64_t>(header + 32);
  const auto link = file.read<std::uint32_t>(header + 40);
  const auto entry_size = file.read<std::uint64_t>(header + 56);
  if (!type || !flags || !address || !offset || !size || !link || !entry_size) return std::nullopt;
  // The members are filled in the order of their declaration, so link comes last here although it
  // precedes entry_size in the file. Changing the struct's order means changing this line too.
  return SectionHeader{*type, *flags, *address, *offset, *size, *entry_size, *link};
}

bool in_section(const SectionHeader& section, std::uint64_t address) {
  // Subtracting after the comparison avoids address + size, which could wrap with values taken
  // from the file.
  return address >= section.address && address - section.address < section.size;
}

using Failure = common::Unexpected<ReadError>;

// Where the file header places the section and program header tables.
struct FileHeader {
  std::uint64_t sections_offset = 0;
  std::uint16_t section_header_size = 0;
  std::uint16_t section_count = 0;
  std::uint64_t segments_offset = 0;
  std::uint16_t segment_header_size = 0;
  std::uint16_t segment_count = 0;
};

common::Expected<FileHeader, ReadError> read_file_header(const ByteView& file) {
  const auto file_class = file.read<std::uint8_t>(4);
  const auto encoding = file.read<std::uint8_t>(5);
  const auto machine = file.read<std::uint16_t>(18);
  // The four magic bytes are not tested here; parse_binary_image matches them before it chooses
  // this parser.
  if (!file_class || !encoding || !machine) return malformed("truncated file header");
  if (*file_class != class_64 || *encoding != little_endian || *machine != machine_x86_64) {
    return Failure{ReadError{"not an x86-64 ELF64 little-endian file"}};
  }
  const auto sections_offset = file.read<std::uint64_t>(0x28);
  const auto section_header_size = file.read<std::uint16_t>(0x3A);
  const auto section_count = file.read<std::uint16_t>(0x3C);
  const auto segments_offset = file.read<std::uint64_t>(0x20);
  const auto segment_header_size = file.read<std::uint16_t>(0x36);
  const auto segment_count = file.read<std::uint16_t>(0x38);
  if (!sections_offset || !section_header_size || !section_count || !segments_offset || !segment_header_size ||
      !segment_count) {
    return malformed("truncated file header");
  }
  return FileHeader{*sections_offset, *section_header_size, *section_count,
                    *segments_offset, *segment_header_size, *segment_count};
}

common::Expected<std::vector<SectionHeader>, ReadError> read_section_headers(const ByteView& file,
                                                                             const FileHeader& header) {
  std::vector<SectionHeader> headers;
  // An offset of zero means that the file has no section table. It still parses, with an extent
  // from its segments but without sections or functions.
  if (header.sections_offset == 0) return headers;
  if (header.section_header_size != elf_section_header_size) return malformed("unexpected section header size");
  // With more sections than the count field holds, the first header holds the count.
  std::uint64_t count = header.section_count;
  if (count == 0) {
    const auto first = read_section_header(file, header.sections_offset);
    if (!first) return malformed("the section table lies outside the file");
    count = first->size;
  }
  // The division comes first because count may be a full 64-bit value from the file. A count of
  // 2^58 times 64 would wrap to 0, and contains would accept a table of no bytes.
  if (count > file.size() / elf_section_header_size ||
      !file.contains(header.sections_offset, count * elf_section_header_size)) {
    return malformed("the section table lies outside the file");
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    // Can be dereferenced unchecked, since the whole table was found to lie inside the file.
    headers.push_back(*read_section_header(file, header.sections_offset + i * elf_section_header_size));
  }
  return headers;
}

// The image spans the loadable segments.
common::Expected<std::uint64_t, ReadError> read_image_size(const ByteView& file, const FileHeader& header) {
  // The entry size matters only if there are segments; a file without them may hold any value
  // there and gets an extent of 0.
  if (header.segment_count != 0 && header.segment_header_size != program_header_size) {
    return malformed("unexpected program header size");
  }
  std::uint64_t image_size = 0;
  for (std::uint64_t i = 0; i < header.segment_count; ++i) {
    const std::uint64_t segment = header.segments_offset + i * program_header_size;
    const auto type = file.read<std::uint32_t>(segment);
    const auto address = file.read<std::uint64_t>(segment + 16);
    const auto memory_size = file.read<std::uint64_t>(segment + 40);
    if (!type || !address || !memory_size) return malformed("the program headers lie outside the file");
    if (*type != load_segment) continue;
    // An unsigned sum smaller than one of its operands has wrapped. Without this test such a
    // segment would seem to end at a low address.
    if (*address + *memory_size < *address) return malformed("a segment wraps around the address space");
    // Keeps the highest end, whatever the order of the segments: ends at 0x1800 and 0x2500 give
    // 0x2500. The result is not rounded up to a page.
    image_size = std::max(image_size, *address + *memory_size);
  }
  return image_size;
}

common::Expected<std::vector<Section>, ReadError> read_sections(const ByteView& file,
                                                                const std::vector<SectionHeader>& headers) {
  std::vector<Section> sections;
  for (const SectionHeader& section : headers) {
    // Sections without the alloc flag, typically .symtab and debug data, are not part of the image
    // in memory, and an empty one holds no address.
    if ((section.flags & flag_alloc) == 0 || section.size == 0) continue;
    // Zero-filled in memory: nothing of it is in the file.
    const bool zero_filled = section.type == no_bits;
    const std::uint64_t file_size = zero_filled ? 0 : section.size;
    // A zero-filled section's offset refers to no data, so it is neither checked nor kept. For the
    // others this check is what lets BinaryImage form spans from offset and size without testing
    // them again.
    if (!zero_filled && !file.contains(section.offset, file_size)) return malformed("a section lies outside the file");
    // ELF has section flags for writing and executing but none for reading, so each mapped section
    // counts as readable.
    sections.push_back({section.address, zero_filled ? 0 : section.offset, file_size,
                        (section.flags & flag_executable) != 0, section.size, true, (section.flags & flag_write) != 0});
  }
  return sections;
}

// Many headers may describe one table: each distinct table is read once,
// and together they may not claim more bytes than the file has, so the work
// stays within the file's size.
common::Expected<std::vector<SectionHeader>, ReadError> symbol_tables(const ByteView& file,
                                                                      const std::vector<SectionHeader>& headers) {
  std::vector<SectionHeader> tables;
  for (const SectionHeader& table : headers) {
    if (table.type != symbol_table && table.type != dynamic_symbol_table) continue;
    // The symbol loop steps by this fixed size, so a table with other entries would be read out of
    // step.
    if (table.entry_size != symbol_size) return malformed("unexpected symbol size");
    if (!file.contains(table.offset, table.size)) return malformed("a symbol table lies outside the file");
    tables.push_back(table);
  }
  const auto extent = [](const SectionHeader& table) { return std::pair{table.offset, table.size}; };
  // unique drops only neighbours, so tables with the same offset and size must first be sorted
  // next to each other.
  std::ranges::sort(tables, {}, extent);
  const auto repeated = std::ranges::unique(tables, {}, extent);
  tables.erase(repeated.begin(), repeated.end());
  std::uint64_t table_bytes = 0;
  for (const SectionHeader& table : tables) {
    table_bytes += table.size;
    // Testing after each addition also keeps the sum from wrapping, as no table is larger than the
    // file. In a file of 1000 bytes, two different tables of 600 bytes are refused even if they
    // overlap.
    if (table_bytes > file.size()) return malformed("the symbol tables claim more than the file holds");
  }
  return tables;
}

// A symbol's name from its table's string table; nothing for an unnamed
// symbol or one whose name lies outside the file.
std::optional<std::string> symbol_name(const ByteView& file, const std::vector<SectionHeader>& headers,
                                       const SectionHeader& table, std::uint32_t name) {
  if (name == 0 || table.link >= headers.size()) return std::nullopt;
  const SectionHeader& strings = headers[table.link];
  // The table must lie inside the file as a whole, which makes each read in the loop below valid.
  if (name >= strings.size || !file.contains(strings.offset, strings.size)) return std::nullopt;
  std::string text;
  for (std::uint64_t at = strings.offset + name; at < strings.offset + strings.size; ++at) {
    const char c = static_cast<char>(*file.read<std::uint8_t>(at));
    if (c == '\0') return text;
    text += c;
  }
  // The string table ended before a null byte did, so the name is dropped rather than returned cut
  // short.
  return std::nullopt;
}

// The function symbols with a size: every one into `listed`, those defined
// in code the file holds into `functions` too.
void read_function_symbols(const ByteView& file, const std::vector<SectionHeader>& headers,
                           const std::vector<SectionHeader>& tables, BinaryImage& image) {
  for (const SectionHeader& table : tables) {
    // Stops before an incomplete last entry: a table of 60 bytes gives the symbols at 0 and 24 and
    // ignores the final 12 bytes.
    for (std::uint64_t symbol = table.offset; symbol + symbol_size <= table.offset + table.size;
         symbol += symbol_size) {
      const std::uint8_t info = *file.read<std::uint8_t>(symbol + 4);
      const std::uint16_t section_index = *file.read<std::uint16_t>(symbol + 6);
      const std::uint64_t value = *file.read<std::uint64_t>(symbol + 8);
      const std::uint64_t size = *file.read<std::uint64_t>(symbol + 16);
      // The low four bits of info are the symbol's type and the high four its binding, so 0x12 is
      // a global function. A range that wraps is skipped, which keeps each listed end above its
      // begin.
      if ((info & 0x0F) != symbol_function || size == 0 || value + size < value) continue;
      // Index 0 marks a symbol that is defined in another module, so it has no address here.
      if (section_index == 0 || section_index >= first_reserved_index || section_index >= headers.size()) continue;
      // Comes before the checks on the home section, so that functions without code in the file
      // are listed as well.
      image.listed.push_back({value, value + size});
      const SectionHeader& home = headers[section_index];
      // Only the start has to lie in the section. A function that runs past the end is kept, and
      // code_of shortens its bytes.
      if ((home.flags & flag_executable) == 0 || home.type == no_bits || !in_section(home, value)) continue;
      image.functions.push_back({value, value + size});
      const std::uint8_t binding = info >> 4;
      if (binding == binding_global || binding == binding_weak) {
        // A symbol without a readable name stays in functions and is just not exported. Local
        // symbols never get this far.
        if (auto name = symbol_name(file, headers, table, *file.read<std::uint32_t>(symbol))) {
          image.exports.push_back({std::move(*name), value});
        }
      }
    }
  }
  // .symtab repeats what .dynsym exports.
  std::ranges::sort(image.exports, {}, [](const Export& entry) { return std::tie(entry.name, entry.rva); });
  // Relies on the sort by name and address above, which brings equal exports together.
  const auto repeated = std::ranges::unique(image.exports);
  image.exports.erase(repeated.begin(), repeated.end());
  order_functions(image.functions);
  order_functions(image.listed);
}

}  // namespace

common::Expected<BinaryImage, ReadError> parse_elf_file(std::vector<std::uint8_t> bytes) {
  BinaryImage image;
  // The bytes move into the image before the view is made, because the view borrows them from
  // there. They must not be resized or replaced while parsing goes on.
  image.bytes = std::move(bytes);
  const ByteView file(image.bytes);
  const auto header = read_file_header(file);
  if (!header) return Failure{header.error()};
  const auto headers = read_section_headers(file, *header);
  if (!headers) return Failure{headers.error()};
  const auto image_size = read_image_size(file, *header);
  if (!image_size) return Failure{image_size.error()};
  image.image_size = *image_size;
  auto sections = read_sections(file, *headers);
  if (!sections) return Failure{sections.error()};
  image.sections = std::move(*sections);
  const auto tables = symbol_tables(file, *headers);
  if (!tables) return Failure{tables.error()};
  // Needs the tables that symbol_tables checked; passing the raw headers instead would leave its
  // unchecked reads without their guarantee.
  read_function_symbols(file, *headers, *tables, image);
  // The preferred base, time stamp and relocations are never set on this path and keep the
  // defaults of BinaryImage.
  return image;
}

}  // namespace binfile
