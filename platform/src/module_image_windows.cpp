#include <windows.h>

#include <cstddef>
#include <cstring>

#include "module_image_system.h"
#include "platform/module_image.h"

namespace platform {
namespace {

// A loaded image maps at least its first page, which holds its headers.
constexpr std::uint64_t headers_page = 0x1000;

// Copying the bytes avoids any demand on the alignment of the address; T must be trivially
// copyable.
template <class T>
T read_at(std::uintptr_t address) {
  T value;
  std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
  return value;
}

std::optional<IMAGE_NT_HEADERS64> nt_headers(std::uintptr_t base) {
  if (base == 0) return std::nullopt;
  const auto dos = read_at<IMAGE_DOS_HEADER>(base);
  // e_lfanew is signed, and a negative value would turn into a huge offset once widened. The NT
  // headers take 0x108 bytes, so the largest offset accepted is 0xEF8.
  if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
      static_cast<std::uint64_t>(dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS64) > headers_page) {
    return std::nullopt;
  }
  const auto headers = read_at<IMAGE_NT_HEADERS64>(base + static_cast<std::uintptr_t>(dos.e_lfanew));
  // The magic number turns away 32-bit images, whose optional header is laid out differently.
  if (headers.Signature != IMAGE_NT_SIGNATURE || headers.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    return std::nullopt;
  }
  return headers;
}

// The section table follows the optional header; a table that runs past the
// headers' page gives no section.
std::vector<ImageExtent> code_sections(std::uintptr_t base, const IMAGE_NT_HEADERS64& headers) {
  const auto dos = read_at<IMAGE_DOS_HEADER>(base);
  // The file header states how long the optional header is, and that decides where the table
  // starts: with e_lfanew 0x80 and a size of 0xF0, it is 0x80 + 0x18 + 0xF0 = 0x188.
  const std::uint64_t table = static_cast<std::uint64_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) +
                              headers.FileHeader.SizeOfOptionalHeader;
  const std::uint64_t count = headers.FileHeader.NumberOfSections;
  if (table + count * sizeof(IMAGE_SECTION_HEADER) > headers_page) return {};
  std::vector<ImageExtent> code;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto section = read_at<IMAGE_SECTION_HEADER>(base + table + i * sizeof(IMAGE_SECTION_HEADER));
    if ((section.Characteristics & IMAGE_SCN_MEM_EXECUTE) == 0) continue;
    // A linker may leave the size in memory unset; the file's size serves.
    const std::uint64_t size = section.Misc.VirtualSize != 0 ? section.Misc.VirtualSize : section.SizeOfRawData;
    code.push_back({section.VirtualAddress, size});
  }
  return code;
}

}  // namespace

std::optional<ImageHeaders> read_image_headers(std::uintptr_t base) {
  const auto headers = nt_headers(base);
  if (!headers) return std::nullopt;
  const IMAGE_OPTIONAL_HEADER64& optional = headers->OptionalHeader;
  ImageHeaders image{optional.SizeOfImage, headers->FileHeader.TimeDateStamp, std::nullopt,
                     code_sections(base, *headers)};
  // An image may carry fewer directories than the array has room for, so the entry counts only if
  // its index is below the stated number.
  if (optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_EXCEPTION) {
    const IMAGE_DATA_DIRECTORY directory = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION];
    if (directory.Size != 0) image.exception_directory = ImageExtent{directory.VirtualAddress, directory.Size};
  }
  return image;
}

std::optional<CodeExtent> function_extent(std::uintptr_t address) {
  // Only a module's own directory: the tables added at run time, searched
  // one by one, describe generated code such as trampolines.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(address), &module)) {
    return std::nullopt;
  }
  DWORD64 image_base = 0;
  const RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(address, &image_base, nullptr);
  if (function == nullptr) return std::nullopt;
  return CodeExtent{static_cast<std::uintptr_t>(image_base + function->BeginAddress),
                    static_cast<std::uintptr_t>(image_base + function->EndAddress)};
}

namespace system {

common::MemoryAccess access_of(PageProtection protection) noexcept {
  if ((protection.native & (PAGE_GUARD | PAGE_NOACCESS)) != 0) return {};
  // The low byte holds the basic protection and modifiers sit above it: PAGE_READWRITE with
  // PAGE_NOCACHE is 0x204, which masks to 0x04.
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
