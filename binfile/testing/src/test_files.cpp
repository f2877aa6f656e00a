#include "binfile/test_files.h"

#include <algorithm>
#include <cstring>

namespace binfile::testing {
namespace {

// Writes at absolute offsets in any order; the vector grows as needed, and gaps are filled with
// zeros. It keeps a reference, so the vector must outlive it.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

  // The type sets the width of the field: a bare 0xF0 is an int and would write four bytes, so
  // callers name a type for literals. The copy needs no alignment and uses the byte order of the
  // host, which must be little-endian for these formats.
  template <class T>
  void put(std::size_t offset, T value) {
    if (bytes_.size() < offset + sizeof value) bytes_.resize(offset + sizeof value);
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
  }

  void put_bytes(std::size_t offset, const Code& code) {
    if (bytes_.size() < offset + code.size()) bytes_.resize(offset + code.size());
    std::memcpy(bytes_.data() + offset, code.data(), code.size());
  }

 private:
  std::vector<std::uint8_t>& bytes_;
};

// The code section's bytes and the functions' offsets in it.
struct Layout {
  Code code;
  std::vector<std::uint64_t> offsets;
};

// Padding goes in before a function, never after the last. Functions of 6, 3, 2 and 1 bytes land
// at 0, 0x10, 0x20 and 0x30, and the code is 0x31 bytes long.
Layout lay_out(const std::vector<Code>& functions) {
  Layout layout;
  for (const Code& function : functions) {
    while (layout.code.size() % 16 != 0) layout.code.push_back(0xCC);
    layout.offsets.push_back(layout.code.size());
    layout.code.insert(layout.code.end(), function.begin(), function.end());
  }
  return layout;
}

}  // namespace

namespace {

constexpr std::size_t pe_optional_header = 0x98;
constexpr std::uint32_t unwind_info_size = 20;  // header, one code and its pair slot, a chained entry

// The default directory: entries in layout order, each covering exactly its function without the
// padding, and none chained.
std::vector<DirectoryEntry> one_entry_each(const Layout& layout, const std::vector<Code>& functions,
                                           std::uint64_t code_rva) {
  std::vector<DirectoryEntry> entries;
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const auto begin = static_cast<std::uint32_t>(code_rva + layout.offsets[i]);
    entries.push_back({begin, begin + static_cast<std::uint32_t>(functions[i].size()), std::nullopt});
  }
  return entries;
}

// With `unwind` false every entry's unwind information is at RVA 0.
TestFile write_pe_file(const Layout& layout, std::uint64_t code_rva, const std::vector<DirectoryEntry>& entries,
                       bool unwind) {
  const auto pdata_rva = static_cast<std::uint32_t>(
      std::max<std::uint64_t>(0x100000, (code_rva + layout.code.size() + 0xFFF) & ~0xFFFull));
  constexpr std::uint32_t code_file_offset = 0x400;
  const auto code_raw_size = static_cast<std::uint32_t>((layout.code.size() + 0x1FF) & ~std::size_t{0x1FF});
  const std::uint32_t pdata_file_offset = code_file_offset + code_raw_size;
  const auto directory_size = static_cast<std::uint32_t>(12 * entries.size());
  const auto pdata_size = directory_size + (unwind ? unwind_info_size * static_cast<std::uint32_t>(entries.size()) : 0);
  const auto pdata_raw_size = std::max<std::uint32_t>(0x200, (pdata_size + 0x1FF) & ~0x1FFu);

  TestFile file;
  Writer out(file.bytes);
  out.put<std::uint16_t>(0, 0x5A4D);  // MZ
  out.put<std::uint32_t>(0x3C, 0x80);
  out.put<std::uint32_t>(0x80, 0x00004550);  // PE\0\0
  out.put<std::uint16_t>(0x84, 0x8664);
  out.put<std::uint16_t>(0x86, 2);     // sections
  out.put<std::uint16_t>(0x94, 0xF0);  // optional header size
  out.put<std::uint16_t>(0x96, 0x2022);
  constexpr std::size_t optional = pe_optional_header;
  out.put<std::uint16_t>(optional, 0x20B);
  out.put<std::uint64_t>(optional + 24, preferred_base);
  out.put<std::uint32_t>(optional + 56, pdata_rva + std::max(0x1000u, (pdata_size + 0xFFF) & ~0xFFFu));  // SizeOfImage
  out.put<std::uint32_t>(optional + 108, 16);  // data directories
  out.put<std::uint32_t>(pe_data_directories + 3 * 8, pdata_rva);
  out.put<std::uint32_t>(pe_data_directories + 3 * 8 + 4, directory_size);

  const auto section = [&](std::size_t index, const char* name, std::uint32_t virtual_size, std::uint32_t rva,
                           std::uint32_t raw_size, std::uint32_t raw_offset, std::uint32_t characteristics) {
    const std::size_t header = pe_section_table + 40 * index;
    for (std::size_t i = 0; name[i] != '\0'; ++i) out.put<char>(header + i, name[i]);
    out.put(header + 8, virtual_size);
    out.put(header + 12, rva);
    out.put(header + 16, raw_size);
    out.put(header + 20, raw_offset);
    out.put(header + 36, characteristics);
  };
  section(0, ".text", static_cast<std::uint32_t>(layout.code.size()), static_cast<std::uint32_t>(code_rva),
          code_raw_size, code_file_offset, 0x60000020);
  section(1, ".pdata", pdata_size, pdata_rva, pdata_raw_size, pdata_file_offset, 0x40000040);

  out.put_bytes(code_file_offset, layout.code);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::size_t at = pdata_file_offset + 12 * i;
    const std::uint32_t unwind_rva =
        unwind ? pdata_rva + directory_size + unwind_info_size * static_cast<std::uint32_t>(i) : 0;
    out.put<std::uint32_t>(at, entries[i].begin);
    out.put<std::uint32_t>(at + 4, entries[i].end);
    out.put<std::uint32_t>(at + 8, unwind_rva);
    file.function_rvas.push_back(entries[i].begin);
    if (!unwind) continue;
    // Version 1; UNW_FLAG_CHAININFO (4) in the flags above it for a fragment.
    const std::size_t info = pdata_file_offset + (unwind_rva - pdata_rva);
    const std::optional<std::size_t> parent = entries[i].chained_to;
    out.put<std::uint8_t>(info, static_cast<std::uint8_t>(parent ? 1 | 4 << 3 : 1));
    out.put<std::uint8_t>(info + 2, 1);        // one unwind code
    out.put<std::uint16_t>(info + 4, 0x5004);  // push rbp at offset 4
    if (!parent) continue;
    out.put<std::uint32_t>(info + 8, entries[*parent].begin);
    out.put<std::uint32_t>(info + 12, entries[*parent].end);
    out.put<std::uint32_t>(info + 16,
                           pdata_rva + directory_size + unwind_info_size * static_cast<std::uint32_t>(*parent));
  }
  file.bytes.resize(pdata_file_offset + pdata_raw_size);
  return file;
}

}  // namespace

TestFile make_pe_file(const std::vector<Code>& functions, std::uint64_t code_rva) {
  const Layout layout = lay_out(functions);
  return write_pe_file(layout, code_rva, one_entry_each(layout, functions, code_rva), false);
}

// The entries are written as given and need not match the functions, which lets tests describe
// damaged directories. A `chained_to` must still be a valid index, as it is used unchecked.
TestFile make_pe_file(const std::vector<Code>& functions, const std::vector<DirectoryEntry>& entries,
                      std::uint64_t code_rva) {
  return write_pe_file(lay_out(functions), code_rva, entries, true);
}

// Meant to be called once per file: it always fills the third section header and sets the section
// count to 3. The directory has to fit in the one page that the image grows by.
void add_base_relocations(TestFile& file, const std::vector<BaseRelocation>& relocations) {
  std::vector<std::uint8_t> directory;
  Writer blocks(directory);
  // The inner loop moves `i` on. It takes at least one relocation, since the first always matches
  // its own page.
  for (std::size_t i = 0; i < relocations.size();) {
    const std::uint32_t page = relocations[i].rva & ~0xFFFu;
    const std::size_t block = directory.size();
    blocks.put<std::uint32_t>(block, page);
    std::size_t at = block + 8;
    // Only neighbours share a block: pages 0x1000, 0x2000, 0x1000 give three blocks.
    for (; i < relocations.size() && (relocations[i].rva & ~0xFFFu) == page; ++i, at += 2) {
      // Type 10 at RVA 0x1008 becomes 0xA008 in the block of page 0x1000.
      blocks.put<std::uint16_t>(
          at, static_cast<std::uint16_t>(std::uint32_t{relocations[i].type} << 12 | (relocations[i].rva & 0xFFFu)));
    }
    // A single relocation makes 8 + 2 = 10 bytes, so a padding entry of type 0 brings the block to
    // 12.
    if ((at - block) % 4 != 0) blocks.put<std::uint16_t>(at, 0);  // blocks are 32-bit aligned
    // Written last, because the size counts the entries and any padding.
    blocks.put<std::uint32_t>(block + 4, static_cast<std::uint32_t>(directory.size() - block));
  }

  std::uint32_t image_size = 0;
  // The old end of the image becomes the RVA of the new section, so it is read before the field is
  // raised below.
  std::memcpy(&image_size, file.bytes.data() + pe_optional_header + 56, sizeof image_size);
  const auto file_offset = static_cast<std::uint32_t>(file.bytes.size());
  const auto size = static_cast<std::uint32_t>(directory.size());
  const auto raw_size = std::max<std::uint32_t>(0x200, (size + 0x1FF) & ~0x1FFu);
  Writer out(file.bytes);
  const std::size_t header = pe_section_table + 40 * 2;
  for (std::size_t i = 0; i < 6; ++i) out.put<char>(header + i, ".reloc"[i]);
  out.put<std::uint32_t>(header + 8, size);
  out.put<std::uint32_t>(header + 12, image_size);
  out.put<std::uint32_t>(header + 16, raw_size);
  out.put<std::uint32_t>(header + 20, file_offset);
  out.put<std::uint32_t>(header + 36, 0x42000040);  // initialized data, discardable, readable
  out.put<std::uint16_t>(0x86, 3);
  out.put<std::uint32_t>(pe_data_directories + 5 * 8, image_size);
  out.put<std::uint32_t>(pe_data_directories + 5 * 8 + 4, size);
  out.put<std::uint32_t>(pe_optional_header + 56, image_size + 0x1000);
  out.put_bytes(file_offset, directory);
  file.bytes.resize(file_offset + raw_size);
}

namespace {

std::uint32_t read_u32(const TestFile& file, std::size_t at) {
  std::uint32_t value = 0;
  std::memcpy(&value, file.bytes.data() + at, sizeof value);
  return value;
}

// Appends a section of `data` at the image's end; returns its RVA.
std::uint32_t append_section(TestFile& file, const char* name, const Code& data, std::uint32_t characteristics) {
  const std::uint32_t rva = image_end(file);
  std::uint16_t count = 0;
  std::memcpy(&count, file.bytes.data() + 0x86, sizeof count);
  const auto file_offset = static_cast<std::uint32_t>((file.bytes.size() + 0x1FF) & ~std::size_t{0x1FF});
  const auto size = static_cast<std::uint32_t>(data.size());
  const auto raw_size = std::max<std::uint32_t>(0x200, (size + 0x1FF) & ~0x1FFu);
  Writer out(file.bytes);
  const std::size_t header = pe_section_table + 40 * std::size_t{count};
  for (std::size_t i = 0; name[i] != '\0'; ++i) out.put<char>(header + i, name[i]);
  out.put<std::uint32_t>(header + 8, size);
  out.put<std::uint32_t>(header + 12, rva);
  out.put<std::uint32_t>(header + 16, raw_size);
  out.put<std::uint32_t>(header + 20, file_offset);
  out.put<std::uint32_t>(header + 36, characteristics);
  out.put<std::uint16_t>(0x86, static_cast<std::uint16_t>(count + 1));
  out.put<std::uint32_t>(pe_optional_header + 56, rva + ((size + 0xFFF) & ~0xFFFu) + (size == 0 ? 0x1000 : 0));
  out.put_bytes(file_offset, data);
  file.bytes.resize(file_offset + raw_size);
  return rva;
}

constexpr std::uint32_t read_only_data = 0x40000040;  // initialized data, readable

}  // namespace

std::uint32_t image_end(const TestFile& file) { return read_u32(file, pe_optional_header + 56); }

std::uint32_t add_read_only_data(TestFile& file, const Code& data) {
  return append_section(file, ".rdata", data, read_only_data);
}

void add_exports(TestFile& file, const std::vector<TestExport>& exports) {
  // The directory, then the address, name and ordinal tables, then the names.
  const std::uint32_t rva = image_end(file);
  const auto count = static_cast<std::uint32_t>(exports.size());
  const std::uint32_t addresses = rva + 40;
  const std::uint32_t names = addresses + 4 * count;
  const std::uint32_t ordinals = names + 4 * count;
  Code data;
  Writer out(data);
  out.put<std::uint32_t>(20, count);
  out.put<std::uint32_t>(24, count);
  out.put<std::uint32_t>(28, addresses);
  out.put<std::uint32_t>(32, names);
  out.put<std::uint32_t>(36, ordinals);
  std::uint32_t text = ordinals + 2 * count - rva;
  for (std::uint32_t i = 0; i < count; ++i) {
    out.put<std::uint32_t>(addresses - rva + 4 * i, exports[i].rva);
    out.put<std::uint32_t>(names - rva + 4 * i, rva + text);
    out.put<std::uint16_t>(ordinals - rva + 2 * i, static_cast<std::uint16_t>(i));
    out.put_bytes(text, Code(exports[i].name.begin(), exports[i].name.end()));
    out.put<std::uint8_t>(text + exports[i].name.size(), 0);
    text += static_cast<std::uint32_t>(exports[i].name.size() + 1);
  }
  append_section(file, ".edata", data, read_only_data);
  Writer header(file.bytes);
  header.put<std::uint32_t>(pe_data_directories, rva);
  header.put<std::uint32_t>(pe_data_directories + 4, static_cast<std::uint32_t>(data.size()));
}

// The image starts out zeroed, so whatever no section fills reads as zero, as in a loaded module.
std::vector<std::uint8_t> map_pe_image(const TestFile& file) {
  const auto read32 = [&](std::size_t at) {
    std::uint32_t value = 0;
    std::memcpy(&value, file.bytes.data() + at, sizeof value);
    return value;
  };
  std::vector<std::uint8_t> image(read32(pe_optional_header + 56));
  // The headers end where the first section's raw data begins, at 0x400.
  std::memcpy(image.data(), file.bytes.data(), std::min<std::size_t>(0x400, image.size()));
  std::uint16_t sections = 0;
  std::memcpy(&sections, file.bytes.data() + 0x86, sizeof sections);
  for (std::size_t index = 0; index < sections; ++index) {
    const std::size_t header = pe_section_table + 40 * index;
    // The smaller size keeps the padding of the raw data out of the image.
    const std::uint32_t size = std::min(read32(header + 8), read32(header + 16));
    std::memcpy(image.data() + read32(header + 12), file.bytes.data() + read32(header + 20), size);
  }
  return image;
}

TestFile make_elf_file(const std::vector<Code>& functions) {
  const Layout layout = lay_out(functions);
  // Equal to default_code_rva, so file offsets and addresses of the code agree.
  constexpr std::uint64_t code_file_offset = 0x1000;
  // Rounded up to 8 for the 64-bit fields of a symbol: code of 0x31 bytes puts the table at
  // 0x1038.
  const std::uint64_t symbols_offset = (code_file_offset + layout.code.size() + 7) & ~std::uint64_t{7};

  TestFile file;
  Writer out(file.bytes);
  out.put_bytes(0, {0x7F, 'E', 'L', 'F', 2, 1, 1});
  out.put<std::uint16_t>(16, 3);  // ET_DYN
  out.put<std::uint16_t>(18, 62);
  out.put<std::uint32_t>(20, 1);
  out.put<std::uint16_t>(52, 64);
  out.put<std::uint16_t>(58, 64);  // section header size
  out.put<std::uint16_t>(60, 3);   // null, .text, .symtab

  out.put_bytes(code_file_offset, layout.code);

  struct Symbol {
    std::uint8_t info;
    std::uint16_t section;
    std::uint64_t value;
    std::uint64_t size;
  };
  // The upper four bits are the binding (1, global), the lower four the type: 2 for a function, 1
  // for an object.
  constexpr std::uint8_t global_function = 0x12;
  constexpr std::uint8_t global_object = 0x11;
  // ELF reserves the first symbol, which is all zeros.
  std::vector<Symbol> symbols{{0, 0, 0, 0}};
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const std::uint64_t value = default_code_rva + layout.offsets[i];
    symbols.push_back({global_function, 1, value, functions[i].size()});
    file.function_rvas.push_back(value);
  }
  // These are placed relative to the first function, so there must be one. They stay out of
  // function_rvas, which lists only the starts a reader should report.
  if (!functions.empty()) {
    // Shares its start with the first function but gives a size of 1, so a reader has to choose
    // between two extents.
    symbols.push_back({global_function, 1, default_code_rva + layout.offsets[0], 1});  // an alias
    symbols.push_back({global_object, 1, default_code_rva + layout.offsets[0] + 1, 4});
    symbols.push_back({global_function, 0, 0, 0x10});                                      // undefined
    symbols.push_back({global_function, 1, default_code_rva + layout.offsets[0] + 2, 0});  // no size
  }
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    const std::uint64_t at = symbols_offset + 24 * i;
    out.put<std::uint32_t>(at, 0);
    out.put<std::uint8_t>(at + 4, symbols[i].info);
    out.put<std::uint8_t>(at + 5, 0);
    out.put<std::uint16_t>(at + 6, symbols[i].section);
    out.put<std::uint64_t>(at + 8, symbols[i].value);
    out.put<std::uint64_t>(at + 16, symbols[i].size);
  }

  // The section headers come last in the file, which lets repeat_symbol_table append more without
  // moving anything.
  const std::uint64_t headers_offset = symbols_offset + 24 * symbols.size();
  out.put<std::uint64_t>(40, headers_offset);
  // Fills one 64-byte section header; the name, link, info and alignment fields stay zero.
  const auto header = [&](std::size_t index, std::uint32_t type, std::uint64_t flags, std::uint64_t address,
                          std::uint64_t offset, std::uint64_t size, std::uint64_t entry_size) {
    const std::uint64_t at = headers_offset + 64 * index;
    out.put<std::uint32_t>(at + 4, type);
    out.put<std::uint64_t>(at + 8, flags);
    out.put<std::uint64_t>(at + 16, address);
    out.put<std::uint64_t>(at + 24, offset);
    out.put<std::uint64_t>(at + 32, size);
    out.put<std::uint64_t>(at + 56, entry_size);
  };
  header(0, 0, 0, 0, 0, 0, 0);
  // Index 1 must remain the code section, because the symbols above name it as theirs.
  header(1, 1, 0x6, default_code_rva, code_file_offset, layout.code.size(), 0);  // PROGBITS, ALLOC | EXECINSTR
  header(2, 2, 0, 0, symbols_offset, 24 * symbols.size(), 24);                   // SYMTAB
  return file;
}

void repeat_symbol_table(TestFile& file, std::size_t copies, std::uint64_t offset_step) {
  constexpr std::size_t symbol_table_header = 2;
  std::uint64_t headers_offset = 0;
  std::memcpy(&headers_offset, file.bytes.data() + 40, sizeof headers_offset);
  std::uint16_t count = 0;
  std::memcpy(&count, file.bytes.data() + 60, sizeof count);
  const std::size_t symbol_table = headers_offset + 64 * symbol_table_header;
  // A copy rather than a view, since the writes below may reallocate file.bytes.
  const std::vector<std::uint8_t> header(file.bytes.begin() + static_cast<std::ptrdiff_t>(symbol_table),
                                         file.bytes.begin() + static_cast<std::ptrdiff_t>(symbol_table + 64));
  std::uint64_t table_offset = 0;
  std::memcpy(&table_offset, header.data() + 24, sizeof table_offset);

  Writer out(file.bytes);
  for (std::size_t k = 1; k <= copies; ++k) {
    // With three headers in the file, the first copy becomes number 3, directly after the last.
    const std::size_t at = headers_offset + 64 * (count + k - 1);
    out.put_bytes(at, header);
    // Only the offset differs from the original. With a step of 24, one symbol, copy k starts k
    // symbols further on but keeps the full size.
    out.put<std::uint64_t>(at + 24, table_offset + k * offset_step);
  }
  // The count is a 16-bit field, so the old headers and the copies together must not exceed 65535.
  out.put<std::uint16_t>(60, static_cast<std::uint16_t>(count + copies));
}

}  // namespace binfile::testing
