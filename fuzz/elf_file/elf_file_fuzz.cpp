// The ELF64 reader on arbitrary files.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binary_image_checks.h"
#include "binfile/elf_file.h"

// check_read gets the parse result together with the bytes it came from, whether the file parsed
// or not.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> file(data, data + size);
  fuzz::check_read(binfile::parse_elf_file(file), file);
  return 0;
}
