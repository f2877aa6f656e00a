#pragma once

// What a module loaded in this process says about itself, read from memory
// and from the system: its image's extent, build stamp and where it keeps
// its exception directory, its file, and the access the system grants on its
// pages now. Windows reads the PE headers in memory; the native build asks
// the dynamic loader.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "common/memory_access.h"

namespace platform {

// The prefix of a library's file name on this platform: server.dll on
// Windows, libserver.dll natively.
#if defined(_WIN32)
inline constexpr std::string_view library_prefix = "";
#else
inline constexpr std::string_view library_prefix = "lib";
#endif

// A part of the image: [rva, rva + size) from its base.
struct ImageExtent {
  std::uint64_t rva;
  std::uint64_t size;
};

struct ImageHeaders {
  std::uint64_t size;                       // bytes from the base that the image spans
  std::optional<std::uint32_t> time_stamp;  // the PE file header's; an ELF file has none
  // Where a PE's headers place its exception directory, unchecked; none
  // when they name none, and natively.
  std::optional<ImageExtent> exception_directory;
  // What the headers map executable, unchecked and in their order: a PE's
  // sections marked executable, an ELF file's executable loadable segments.
  std::vector<ImageExtent> code;
};

// Nothing when `base` does not start an image of this platform's format.
std::optional<ImageHeaders> read_image_headers(std::uintptr_t base);

#if !defined(_WIN32)
// The file the module at `base` was loaded from: natively its listing lives
// there, since the section headers are not mapped. Nothing when no module
// starts there.
std::optional<std::filesystem::path> module_file(std::uintptr_t base);
#endif

// A run of code in this process: [begin, end).
struct CodeExtent {
  std::uintptr_t begin;
  std::uintptr_t end;
};

// The extent of the listed function that holds `address`, as the system
// finds it: on Windows the entry of the module's exception directory that
// the unwinder uses, the part of the function holding it when the compiler
// split it; natively the dynamic symbol with a size that covers it (what a
// module exports, or an executable linked to export). Nothing where none is
// known, and outside modules.
std::optional<CodeExtent> function_extent(std::uintptr_t address);

// The access the system grants on every page of [address, address + size)
// now; nothing at all where a page is not mapped.
common::MemoryAccess range_access(std::uintptr_t address, std::size_t size);

}  // namespace platform
