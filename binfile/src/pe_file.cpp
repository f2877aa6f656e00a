#include "binfile/pe_file.h"

#include <algorithm>
#include <optional>
#include <span>

#include "binfile/exception_directory.h"
#include "byte_view.h"

namespace binfile {
namespace {

constexpr std::uint16_t machine_amd64 = 0x8664;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
constexpr std::uint32_t export_directory = 0;
constexpr std::uint32_t exception_directory = 3;
constexpr std::uint32_t base_relocation_directory = 5;
constexpr std::uint64_t relocation_block_header = 8;
constexpr std::uint32_t section_executable = 0x20000000;
constexpr std::uint32_t section_readable = 0x40000000;
constexpr std::uint32_t section_writable = 0x80000000;
constexpr std::uint64_t section_header_size = 40;

common::Unexpected<ReadError> malformed(const char* what) {
  return common::Unexpected{ReadError{std::string("malformed PE file: ") + what}};
}

// The bytes a base relocation of `type` rewrites: 0 for padding, nothing for
// a type that x86-64 images do not use. A HIGHADJ entry (4) takes the next
// entry as its parameter.
std::optional<std::uint8_t> relocated_size(std::uint16_t type) {
  // Zero and nothing differ for the caller: it skips an entry of size 0 but refuses the whole file
  // when there is no size.
  switch (type) {
    case 0: return 0;   // ABSOLUTE: padding
    case 1:             // HIGH
    case 2:             // LOW
    case 4: return 2;   // HIGHADJ
    case 3: return 4;   // HIGHLOW
    case 10: return 8;  // DIR64
    default: return std::nullopt;
  }
}

// The base relocation directory: blocks of a page's RVA, the block's size and
// 16-bit entries, each a type and an offset into the page. A trailing part
// too short for a block is ignored, as a loader ignores it.
common::Expected<std::vector<Relocation>, ReadError> read_relocations(std::span<const std::uint8_t> directory) {
  const ByteView blocks(directory);
  std::vector<Relocation> relocations;
  for (std::uint64_t block = 0; blocks.contains(block, relocation_block_header);) {
    const std::uint32_t page = *blocks.read<std::uint32_t>(block);
    const std::uint32_t size = *blocks.read<std::uint32_t>(block + 4);
    // A block smaller than its header would stall the loop: with size 0, `block` would never
    // advance. Having the whole block inside the directory also means that the entry reads below
    // always find a value.
    if (size < relocation_block_header || !blocks.contains(block, size)) {
      return malformed("a base relocation block runs past its directory");
    }
    // A block of size 12 has entries at 8 and 10; an odd last byte is left unread.
    for (std::uint64_t entry = block + relocation_block_header; entry + 2 <= block + size; entry += 2) {
      const std::uint16_t value = *blocks.read<std::uint16_t>(entry);
      // The top four bits are the type, the low twelve the offset: 0xA123 in the block of page
      // 0x2000 is type 10, so 8 bytes at RVA 0x2123.
      const std::optional<std::uint8_t> relocated = relocated_size(static_cast<std::uint16_t>(value >> 12));
      if (!relocated) return malformed("a base relocation of a type x86-64 does not use");
      if (*relocated != 0) relocations.push_back({std::uint64_t{page} + (value & 0xFFFu), *relocated});
      // Together with the loop's own step this passes the parameter, which would otherwise be
      // taken for a relocation.
      if (value >> 12 == 4) entry += 2;
    }
    block += size;
  }
  // Neither blocks nor entries need come in address order in the file. Several relocations of one
  // RVA are all kept.
  std::ranges::sort(relocations, {}, &Relocation::rva);
  return relocations;
}

// Where the optional header keeps its data directories.
struct DataDirectories {
  std::uint64_t start;  // of the first
  std::uint32_t count;  // those the header holds in full
};

// The bytes of data directory `index` where the file holds them; empty when
// the headers have no such directory or it is empty.
common::Expected<std::span<const std::uint8_t>, ReadError> directory_bytes(const BinaryImage& image,
                                                                           const DataDirectories& directories,
                                                                           std::uint32_t index, const char* outside) {
  // A missing directory is no error, so callers see it just like an empty one.
  if (index >= directories.count) return std::span<const std::uint8_t>{};
  const ByteView file(image.bytes);
  // Each directory is 8 bytes, an RVA and then a size: number 3 starts 24 bytes after the first.
  const auto rva = file.read<std::uint32_t>(directories.start + 8 * index);
  const auto size = file.read<std::uint32_t>(directories.start + 8 * index + 4);
  if (!rva || !size) return malformed("truncated optional header");
  // Tested before the RVA is looked up, so an empty directory may carry any RVA.
  if (*size == 0) return std::span<const std::uint8_t>{};
  const std::span<const std::uint8_t> held = image.bytes_at(*rva);
  if (held.size() < *size) return malformed(outside);
  // The span looks into image.bytes and owns nothing, so it holds only while that vector is left
  // unchanged.
  return held.first(*size);
}

// The export directory's named entries: a name table of RVAs to
// NUL-terminated names beside a table of ordinals into the address table.
// An address inside the directory itself is a forwarder's text.
common::Expected<std::vector<Export>, ReadError> read_exports(const BinaryImage& image,
                                                              std::span<const std::uint8_t> directory,
                                                              std::uint64_t directory_rva) {
  const ByteView header(directory);
  const auto address_count = header.read<std::uint32_t>(20);
  const auto name_count = header.read<std::uint32_t>(24);
  const auto addresses = header.read<std::uint32_t>(28);
  const auto names = header.read<std::uint32_t>(32);
  const auto ordinals = header.read<std::uint32_t>(36);
  if (!address_count || !name_count || !addresses || !names || !ordinals) {
    return malformed("truncated export directory");
  }
  const ByteView address_table(image.bytes_at(*addresses));
  const ByteView name_table(image.bytes_at(*names));
  const ByteView ordinal_table(image.bytes_at(*ordinals));
  if (!name_table.contains(0, std::uint64_t{*name_count} * 4) ||
      !ordinal_table.contains(0, std::uint64_t{*name_count} * 2) ||
      !address_table.contains(0, std::uint64_t{*address_count} * 4)) {
    return malformed("an export table lies outside the file");
  }
  std::vector<Export> exports;
  for (std::uint32_t i = 0; i < *name_count; ++i) {
    const std::uint16_t ordinal = *ordinal_table.read<std::uint16_t>(std::uint64_t{i} * 2);
    if (ordinal >= *address_count) return malformed("an export's ordinal lies past its address table");
    const std::uint32_t rva = *address_table.read<std::uint32_t>(std::uint64_t{ordinal} * 4);
    if (rva >= directory_rva && rva - directory_rva < directory.size()) continue;
    if (image.code_at(rva).empty()) continue;
    const std::span<const std::uint8_t> text = image.bytes_at(*name_table.read<std::uint32_t>(std::uint64_t{i} * 4));
    const auto end = std::ranges::find(text, std::uint8_t{0});
    if (end == text.end()) return malformed("an export's name runs past its section");
    exports.push_back({std::string(text.begin(), end), rva});
  }
  std::ranges::sort(exports, {}, &Export::name);
  return exports;
}

}  // namespace

common::Expected<BinaryImage, ReadError> parse_pe_file(std::vector<std::uint8_t> bytes) {
  BinaryImage image;
  image.bytes = std::move(bytes);
  const ByteView file(image.bytes);
  const auto pe_offset = file.read<std::uint32_t>(0x3C);
  if (!pe_offset || file.read<std::uint32_t>(*pe_offset) != 0x00004550u) return malformed("no PE signature");
  const std::uint64_t coff = std::uint64_t{*pe_offset} + 4;
  const auto machine = file.read<std::uint16_t>(coff);
  const auto section_count = file.read<std::uint16_t>(coff + 2);
  const auto optional_size = file.read<std::uint16_t>(coff + 16);
  if (!machine || !section_count || !optional_size) return malformed("truncated file header");
  const std::uint64_t optional = coff + 20;
  const auto magic = file.read<std::uint16_t>(optional);
  if (!magic) return malformed("truncated optional header");
  if (*magic != pe32_plus_magic || *machine != machine_amd64) {
    return common::Unexpected{ReadError{"not an x86-64 PE32+ file"}};
  }
  const auto time_stamp = file.read<std::uint32_t>(coff + 4);
  const auto preferred_base = file.read<std::uint64_t>(optional + 24);
  const auto image_size = file.read<std::uint32_t>(optional + 56);
  const auto directory_count = file.read<std::uint32_t>(optional + 108);
  if (!time_stamp || !preferred_base || !image_size || !directory_count || *optional_size < 112) {
    return malformed("truncated optional header");
  }
  image.time_stamp = *time_stamp;
  image.preferred_base = *preferred_base;
  image.image_size = *image_size;

  const std::uint64_t section_table = optional + *optional_size;
  for (std::uint64_t i = 0; i < *section_count; ++i) {
    const std::uint64_t header = section_table + i * section_header_size;
    const auto virtual_size = file.read<std::uint32_t>(header + 8);
    const auto rva = file.read<std::uint32_t>(header + 12);
    const auto raw_size = file.read<std::uint32_t>(header + 16);
    const auto raw_offset = file.read<std::uint32_t>(header + 20);
    const auto characteristics = file.read<std::uint32_t>(header + 36);
    if (!virtual_size || !rva || !raw_size || !raw_offset || !characteristics)
      return malformed("truncated section table");
    // Bytes past the raw data are zeros in memory, not part of the file.
    const std::uint32_t size = *virtual_size == 0 ? *raw_size : std::min(*virtual_size, *raw_size);
    if (size != 0 && !file.contains(*raw_offset, size)) return malformed("a section lies outside the file");
    image.sections.push_back({*rva, *raw_offset, size, (*characteristics & section_executable) != 0,
                              std::max(*virtual_size, size), (*characteristics & section_readable) != 0,
                              (*characteristics & section_writable) != 0});
  }

  const DataDirectories directories{optional + 112,
                                    std::min(*directory_count, static_cast<std::uint32_t>((*optional_size - 112) / 8))};
  const auto table =
      directory_bytes(image, directories, exception_directory, "the exception directory lies outside the file");
  if (!table) return common::Unexpected{table.error()};
  if (!table->empty()) {
    const auto listing = ExceptionDirectory::read(*table, [&image](std::uint64_t rva, std::uint64_t size) {
      const std::span<const std::uint8_t> held = image.bytes_at(rva);
      return held.size() < size ? std::span<const std::uint8_t>{} : held.first(size);
    });
    if (!listing) return malformed("an exception directory entry ends before it begins");
    image.listed = listing->functions();
  }
  const auto relocation_table = directory_bytes(image, directories, base_relocation_directory,
                                                "the base relocation directory lies outside the file");
  if (!relocation_table) return common::Unexpected{relocation_table.error()};
  auto relocations = read_relocations(*relocation_table);
  if (!relocations) return common::Unexpected{relocations.error()};
  image.relocations = std::move(*relocations);
  for (const common::ListedFunction& function : image.listed) {
    if (!function.fragment_of) image.functions.push_back(function);
  }
  const auto export_table =
      directory_bytes(image, directories, export_directory, "the export directory lies outside the file");
  if (!export_table) return common::Unexpected{export_table.error()};
  if (!export_table->empty()) {
    auto exports = read_exports(image, *export_table, *ByteView(image.bytes).read<std::uint32_t>(directories.start));
    if (!exports) return common::Unexpected{exports.error()};
    image.exports = std::move(*exports);
  }
  return image;
}

}  // namespace binfile
