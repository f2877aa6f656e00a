/*
 * Reads the headers of an x86-64 PE32+ file into a BinaryImage: identity, sections and the
 * function list of its exception directory. Each read is checked before its value is used, and the
 * first header that does not hold up ends the parse with an error, so no half-filled image is
 * returned. Sections come before functions because the exception directory is given by RVA and is
 * found through the sections already stored. The functions are ordered last, once all are in.
 */
#include "binfile/pe_file.h"

#include <algorithm>

#include "byte_view.h"
#include "listed_functions.h"

namespace binfile {
namespace {

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint32_t kExceptionDirectory = 3;
constexpr std::uint32_t kSectionExecutable = 0x20000000;
constexpr std::uint32_t kSectionReadable = 0x40000000;
constexpr std::uint32_t kSectionWritable = 0x80000000;
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kRuntimeFunctionSize = 12;

platform::Unexpected<ReadError> malformed(const char* what) {
  return platform::Unexpected{ReadError{std::string("malformed PE file: ") + what}};
}

}  // namespace

platform::Expected<BinaryImage, ReadError> parse_pe_file(std::vector<std::uint8_t> bytes) {
  BinaryImage image;
  image.bytes = std::move(bytes);
  // The view is made over image.bytes, after the move, since the parameter no longer holds the
  // file.
  const ByteView file(image.bytes);
  const auto pe_offset = file.read<std::uint32_t>(0x3C);
  if (!pe_offset || file.read<std::uint32_t>(*pe_offset) != 0x00004550u) return malformed("no PE signature");
  // Widened to 64 bits before adding, so that a PE offset near the top of 32 bits cannot wrap back
  // to the start of the file.
  const std::uint64_t coff = std::uint64_t{*pe_offset} + 4;
  const auto machine = file.read<std::uint16_t>(coff);
  const auto section_count = file.read<std::uint16_t>(coff + 2);
  const auto optional_size = file.read<std::uint16_t>(coff + 16);
  if (!machine || !section_count || !optional_size) return malformed("truncated file header");
  const std::uint64_t optional = coff + 20;
  const auto magic = file.read<std::uint16_t>(optional);
  if (!magic) return malformed("truncated optional header");
  if (*magic != kPe32PlusMagic || *machine != kMachineAmd64) {
    return platform::Unexpected{ReadError{"not an x86-64 PE32+ file"}};
  }
  const auto time_stamp = file.read<std::uint32_t>(coff + 4);
  const auto image_size = file.read<std::uint32_t>(optional + 56);
  const auto directory_count = file.read<std::uint32_t>(optional + 108);
  // The fixed fields end at 112, right after the directory count at 108; a header declared shorter
  // would have the section table overlap them.
  if (!time_stamp || !image_size || !directory_count || *optional_size < 112) {
    return malformed("truncated optional header");
  }
  image.time_stamp = *time_stamp;
  image.image_size = *image_size;

  // The declared size decides where the sections start, as the number of data directories varies.
  const std::uint64_t section_table = optional + *optional_size;
  for (std::uint64_t i = 0; i < *section_count; ++i) {
    const std::uint64_t header = section_table + i * kSectionHeaderSize;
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
    // With a virtual size of 0x3000 and 0x200 raw bytes, 0x200 come from the file and the section
    // spans 0x3000 in memory; a virtual size of 0 takes the raw size for both.
    image.sections.push_back({*rva, *raw_offset, size, (*characteristics & kSectionExecutable) != 0,
                              std::max(*virtual_size, size), (*characteristics & kSectionReadable) != 0,
                              (*characteristics & kSectionWritable) != 0});
  }

  // The fourth directory needs 112 + 8 * 4 = 144 header bytes; with fewer, or a smaller count, the
  // image simply has no functions.
  if (*directory_count > kExceptionDirectory && *optional_size >= 112 + 8 * (kExceptionDirectory + 1)) {
    const std::uint64_t directory = optional + 112 + 8 * kExceptionDirectory;
    const auto table_rva = file.read<std::uint32_t>(directory);
    const auto table_size = file.read<std::uint32_t>(directory + 4);
    if (!table_rva || !table_size) return malformed("truncated optional header");
    if (*table_size != 0) {
      const std::span<const std::uint8_t> table = image.bytes_at(*table_rva);
      if (table.size() < *table_size) return malformed("the exception directory lies outside the file");
      const ByteView entries(table);
      // A remainder shorter than an entry is ignored: 30 bytes give two entries. The size check
      // above is what lets these reads be dereferenced unchecked.
      for (std::uint64_t offset = 0; offset + kRuntimeFunctionSize <= *table_size; offset += kRuntimeFunctionSize) {
        const std::uint32_t begin = *entries.read<std::uint32_t>(offset);
        const std::uint32_t end = *entries.read<std::uint32_t>(offset + 4);
        if (end < begin) return malformed("an exception directory entry ends before it begins");
        image.functions.push_back({begin, end - begin});
      }
    }
  }
  order_functions(image.functions);
  // Copied after the ordering, so both lists start out in the same order.
  image.listed = image.functions;
  return image;
}

}  // namespace binfile
