#pragma once

// A module file (PE32+ or ELF64, x86-64) read into memory: which of its bytes
// belong at which address, and which functions it lists.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/listed_function.h"

namespace binfile {

// Addresses are relative to the image base: a PE's RVAs, an ELF's virtual
// addresses (its symbol values).

// A part of the image: the first file_size of its memory_size bytes come
// from the file, the rest are zeros in memory.
struct Section {
  std::uint64_t rva = 0;
  std::uint64_t file_offset = 0;
  std::uint64_t file_size = 0;
  bool executable = false;
  std::uint64_t memory_size = 0;
  bool readable = false;
  bool writable = false;
};

// Bytes of the image that the loader rewrites when it maps the image away
// from its preferred base: an absolute address, `size` bytes at `rva`.
struct Relocation {
  std::uint64_t rva = 0;
  std::uint8_t size = 0;

  bool operator==(const Relocation&) const = default;
};

// A function the module names for other modules: a PE's named export, an
// ELF's global or weak function symbol.
struct Export {
  std::string name;
  std::uint64_t rva = 0;

  bool operator==(const Export&) const = default;
};

struct SectionBytes {
  std::uint64_t rva;
  std::span<const std::uint8_t> bytes;
};

struct BinaryImage {
  std::vector<std::uint8_t> bytes;
  std::uint64_t image_size = 0;             // the bytes from the base that the image spans once loaded
  std::optional<std::uint32_t> time_stamp;  // a PE file header's; an ELF file has none
  // The base the file is linked for: a PE's ImageBase, 0 for an ELF file.
  // A loader that maps the image elsewhere adds the difference to every
  // relocation's bytes.
  std::uint64_t preferred_base = 0;
  std::vector<Section> sections;
  // The functions the file lists that start in a section of code it holds,
  // in address order, one per start; a PE's fragments (entries chained to
  // another) are parts of these, not functions of their own.
  std::vector<common::ListedFunction> functions;
  // Every extent the file lists, in the same order, also where the file
  // holds no code (an ELF symbol may name code that the module writes into a
  // zero-filled section at run time) and a PE's fragments, marked as such.
  std::vector<common::ListedFunction> listed;
  // A PE's base relocations, in address order. An ELF file gives none: the
  // code of a position-independent object holds no absolute address, and
  // its dynamic relocations rewrite data.
  std::vector<Relocation> relocations;
  // The named exports that lie in code the file holds, in name order; a PE's
  // forwarders, which name another module's export, are left out.
  std::vector<Export> exports;

  // The file's bytes from `rva` to the end of the section that holds it;
  // empty when no section holds it.
  std::span<const std::uint8_t> bytes_at(std::uint64_t rva) const;
  // Like bytes_at, for executable sections only.
  std::span<const std::uint8_t> code_at(std::uint64_t rva) const;
  // The bytes the file holds of each executable section, at its address, in
  // the sections' order: where a signature is searched.
  std::vector<SectionBytes> code_sections() const;
  // The code of a listed function: its own extent, cut at its section's end.
  std::span<const std::uint8_t> code_of(const common::ListedFunction& function) const;
  // The section whose memory holds `rva`; null in headers and gaps.
  const Section* section_at(std::uint64_t rva) const;
};

// A failure to read a file, as a message for the user.
using ReadError = std::string;

// Reads a PE32+ or ELF64 file, telling the format from its first bytes.
common::Expected<BinaryImage, ReadError> read_binary_image(const std::filesystem::path& path);
common::Expected<BinaryImage, ReadError> parse_binary_image(std::vector<std::uint8_t> bytes);

}  // namespace binfile
