#include <windows.h>

#include <algorithm>
#include <cstring>

#include "module_image_system.h"
#include "platform/module_image.h"

namespace platform {
namespace {

// A loaded image maps at least its first page, which holds its headers.
constexpr std::uint64_t headers_page = 0x1000;

template <class T>
T read_at(std::uintptr_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

std::optional<IMAGE_NT_HEADERS64> nt_headers(std::uintptr_t base) {
  if (base == 0) return std::nullopt;
  const auto dos = read_at<IMAGE_DOS_HEADER>(base);
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
      static_cast<std::uint64_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > headers_page) {
    return std::nullopt;
  }
  const auto headers = read_at<IMAGE_NT_HEADERS64>(base + static_cast<std::uintptr_t>(dos.e_lfanew));
  if (headers.Signature != IMAGE_NT_SIGNATURE || headers.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return std::nullopt;
  }
  return headers;
}

}  // namespace

std::optional<ImageHeaders> read_image_headers(std::uintptr_t base) {
  const auto headers = nt_headers(base);
  if (!headers) return std::nullopt;
  return ImageHeaders{headers->OptionalHeader.SizeOfImage, headers->FileHeader.TimeDateStamp};
}

std::vector<ImageFunction> listed_functions(std::uintptr_t base) {
  const auto headers = nt_headers(base);
  if (!headers || headers->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXCEPTION) return {};
  const IMAGE_DATA_DIRECTORY directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
  const std::uint64_t image_size = headers->OptionalHeader.SizeOfImage;
  if (directory.VirtualAddress > image_size || directory.Size > image_size - directory.VirtualAddress) return {};
  // Headers that name a directory in pages the image does not map readably
  // list nothing.
  if (directory.Size != 0 && !range_access(base + directory.VirtualAddress, directory.Size).readable) return {};

  std::vector<ImageFunction> functions;
  functions.reserve(directory.Size / sizeof(RUNTIME_FUNCTION));
  for (std::uint64_t offset = 0; offset + sizeof(RUNTIME_FUNCTION) <= directory.Size;
       offset += sizeof(RUNTIME_FUNCTION)) {
    const auto entry = read_at<RUNTIME_FUNCTION>(base + directory.VirtualAddress + offset);
    if (entry.EndAddress > entry.BeginAddress) functions.push_back({entry.BeginAddress, entry.EndAddress});
  }
  // The directory is sorted by the linker; a broken one still gives a
  // usable list.
  std::ranges::sort(functions, {}, &ImageFunction::begin);
  return functions;
}

namespace system {

RangeAccess access_of(PageProtection protection) noexcept {
  if ((protection.native & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return {};
  switch (protection.native & 0xFFu) {
    case PAGE_READONLY: return {true, false, false};
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return {true, true, false};
    case PAGE_EXECUTE: return {false, false, true};
    case PAGE_EXECUTE_READ: return {true, false, true};
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return {true, true, true};
    default: return {};
  }
}

}  // namespace system
}  // namespace platform
