#pragma once

#include "binfile/binary_image.h"

namespace binfile {

// An x86-64 ELF64 little-endian file. Its functions are the function symbols
// of .symtab and .dynsym with a size, defined in an executable section.
common::Expected<BinaryImage, ReadError> parse_elf_file(std::vector<std::uint8_t> bytes);

}  // namespace binfile
