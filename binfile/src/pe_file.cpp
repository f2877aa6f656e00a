#include "binfile/pe_file.h"

#include <algorithm>

#include "binfile/exception_directory.h"
#include "byte_view.h"

namespace binfile {
namespace {

constexpr std::uint16_t machine_amd64 = 0x8664;
constexpr std::uint16_t pe32_plus_magic = 0x20B;
constexpr std::uint32_t exception_directory = 3;
constexpr std::uint32_t section_executable = 0x20000000;
constexpr std::uint32_t section_readable = 0x40000000;
constexpr std::uint32_t section_writable = 0x80000000;
constexpr std::uint64_t section_header_size = 40;

common::Unexpected<ReadError> malformed(const char* what) {
  return common::Unexpected{ReadError{std::string("malformed PE file: ") + what}};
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
  const auto image_size = file.read<std::uint32_t>(optional + 56);
  const auto directory_count = file.read<std::uint32_t>(optional + 108);
  if (!time_stamp || !image_size || !directory_count || *optional_size < 112) {
    return malformed("truncated optional header");
  }
  image.time_stamp = *time_stamp;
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

  if (*directory_count > exception_directory && *optional_size >= 112 + 8 * (exception_directory + 1)) {
    const std::uint64_t directory = optional + 112 + 8 * exception_directory;
    const auto table_rva = file.read<std::uint32_t>(directory);
    const auto table_size = file.read<std::uint32_t>(directory + 4);
    if (!table_rva || !table_size) return malformed("truncated optional header");
    if (*table_size != 0) {
      const std::span<const std::uint8_t> table = image.bytes_at(*table_rva);
      if (table.size() < *table_size) return malformed("the exception directory lies outside the file");
      const auto listing =
          ExceptionDirectory::read(table.first(*table_size), [&image](std::uint64_t rva, std::uint64_t size) {
            const std::span<const std::uint8_t> held = image.bytes_at(rva);
            return held.size() < size ? std::span<const std::uint8_t>{} : held.first(size);
          });
      if (!listing) return malformed("an exception directory entry ends before it begins");
      image.listed = listing->functions();
    }
  }
  for (const common::ListedFunction& function : image.listed) {
    if (!function.fragment_of) image.functions.push_back(function);
  }
  return image;
}

}  // namespace binfile
