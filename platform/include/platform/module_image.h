#pragma once

// What a module loaded in this process says about itself, read from memory
// and from the system: its image's extent and build stamp, the functions it
// lists, and the access the system grants on its pages now. Windows reads
// the PE headers and the exception directory in memory; the native build
// reads the ELF program headers in memory and the symbol tables of the
// module's file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// The prefix of a library's file name on this platform: server.dll on
// Windows, libserver.dll natively.
#if defined(_WIN32)
inline constexpr std::string_view library_prefix = "";
#else
inline constexpr std::string_view library_prefix = "lib";
#endif

struct ImageHeaders {
  std::uint64_t size;                       // bytes from the base that the image spans
  std::optional<std::uint32_t> time_stamp;  // the PE file header's; an ELF file has none
};

// Nothing when `base` does not start an image of this platform's format.
std::optional<ImageHeaders> read_image_headers(std::uintptr_t base);

// A function the module lists: [begin, end), relative to its base.
struct ImageFunction {
  std::uint64_t begin;
  std::uint64_t end;
};

// The functions the module at `base` lists, in address order: the exception
// directory's entries of a PE; the function symbols with a size of an ELF
// file's .symtab and .dynsym. Empty when it lists none or they cannot be
// read.
std::vector<ImageFunction> listed_functions(std::uintptr_t base);

// The listed function whose extent holds `offset`, the one starting last if
// several do.
std::optional<ImageFunction> function_covering(const std::vector<ImageFunction>& functions, std::uint64_t offset);

// The access the system grants on every page of [address, address + size)
// now; nothing at all where a page is not mapped.
struct RangeAccess {
  bool readable = false;
  bool writable = false;
  bool executable = false;
};
RangeAccess range_access(std::uintptr_t address, std::size_t size);

}  // namespace platform
