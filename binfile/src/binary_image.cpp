/*
 * Picks the ELF or PE parser by a file's leading magic bytes and answers address lookups on the
 * image it yields. A lookup finds the section that holds an rva, then the file bytes behind it.
 * The spans it returns point into the image's own byte vector, so they are valid only while that
 * vector lives unchanged. A file read from disk goes through the same parser choice as bytes
 * already in memory.
 */
#include "binfile/binary_image.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "binfile/elf_file.h"
#include "binfile/pe_file.h"

namespace binfile {
namespace {

const Section* section_holding(const std::vector<Section>& sections, std::uint64_t rva) {
  for (const Section& section : sections) {
    // Compares the distance into the section, because section.rva + file_size could wrap. An rva
    // in a zero-filled tail finds nothing here.
    if (rva >= section.rva && rva - section.rva < section.file_size) return &section;
  }
  return nullptr;
}

std::span<const std::uint8_t> bytes_from(const std::vector<std::uint8_t>& bytes, const Section& section,
                                         std::uint64_t rva) {
  // Checks nothing itself: rva must lie in the section's file-backed part. For 0x200 bytes at rva
  // 0x1000, rva 0x1010 skips 0x10 and leaves 0x1F0.
  const std::uint64_t skipped = rva - section.rva;
  return std::span(bytes).subspan(section.file_offset + skipped, section.file_size - skipped);
}

}  // namespace

std::span<const std::uint8_t> BinaryImage::bytes_at(std::uint64_t rva) const {
  const Section* section = section_holding(sections, rva);
  if (section == nullptr) return {};
  return bytes_from(bytes, *section, rva);
}

std::vector<SectionBytes> BinaryImage::code_sections() const {
  std::vector<SectionBytes> code;
  for (const Section& section : sections) {
    if (section.executable && section.file_size != 0)
      code.push_back({section.rva, bytes_from(bytes, section, section.rva)});
  }
  return code;
}

std::span<const std::uint8_t> BinaryImage::code_at(std::uint64_t rva) const {
  const Section* section = section_holding(sections, rva);
  if (section == nullptr || !section->executable) return {};
  return bytes_from(bytes, *section, rva);
}

std::span<const std::uint8_t> BinaryImage::code_of(const common::ListedFunction& function) const {
  const std::span<const std::uint8_t> code = code_at(function.begin);
  // Cuts a function that runs past its section's file bytes; one that begins outside code gives an
  // empty span.
  return code.first(std::min<std::uint64_t>(code.size(), function.end - function.begin));
}

const Section* BinaryImage::section_at(std::uint64_t rva) const {
  for (const Section& section : sections) {
    // Measures by memory_size, so unlike bytes_at this also finds zero-filled addresses.
    if (rva >= section.rva && rva - section.rva < section.memory_size) return &section;
  }
  return nullptr;
}

common::Expected<BinaryImage, ReadError> parse_binary_image(std::vector<std::uint8_t> bytes) {
  static constexpr std::uint8_t elf_magic[] = {0x7F, 'E', 'L', 'F'};
  if (bytes.size() >= sizeof elf_magic && std::memcmp(bytes.data(), elf_magic, sizeof elf_magic) == 0) {
    return parse_elf_file(std::move(bytes));
  }
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return parse_pe_file(std::move(bytes));
  return common::Unexpected{ReadError{"not a PE32+ or ELF64 file"}};
}

common::Expected<BinaryImage, ReadError> read_binary_image(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return common::Unexpected{ReadError{"cannot open the file"}};
  std::vector<std::uint8_t> bytes;
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  file.seekg(0, std::ios::beg);
  if (size < 0 || !file) return common::Unexpected{ReadError{"cannot read the file"}};
  bytes.resize(static_cast<std::size_t>(size));
  file.read(reinterpret_cast<char*>(bytes.data()), size);
  // A short read is an error, since the rest of the vector would be zeros that are not in the
  // file.
  if (file.gcount() != size) return common::Unexpected{ReadError{"cannot read the file"}};
  return parse_binary_image(std::move(bytes));
}

}  // namespace binfile
