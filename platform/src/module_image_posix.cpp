#include <elf.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include "module_image_system.h"
#include "platform/module_image.h"

namespace platform {
namespace {

// What the dynamic loader knows of the module that starts at a base.
struct LoadedObject {
  std::uintptr_t base = 0;
  bool found = false;
  std::uint64_t image_size = 0;
  std::string path;
};

LoadedObject find_loaded(std::uintptr_t base) {
  LoadedObject object;
  object.base = base;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
        auto& wanted = *static_cast<LoadedObject*>(data);
        if (info->dlpi_addr != wanted.base || info->dlpi_phnum == 0) return 0;
        wanted.found = true;
        wanted.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type == PT_LOAD) {
            wanted.image_size = std::max<std::uint64_t>(wanted.image_size, segment.p_vaddr + segment.p_memsz);
          }
        }
        return 1;
      },
      &object);
  return object;
}

// Bounds-checked reads from a file's bytes.
template <class T>
std::optional<T> read_at(const std::string& bytes, std::uint64_t offset) {
  if (offset > bytes.size() || sizeof(T) > bytes.size() - offset) return std::nullopt;
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

std::string file_bytes(const std::string& path) {
  std::ifstream file(path.empty() ? "/proc/self/exe" : path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

std::optional<ImageHeaders> read_image_headers(std::uintptr_t base) {
  const LoadedObject object = find_loaded(base);
  if (!object.found) return std::nullopt;
  return ImageHeaders{object.image_size, std::nullopt};
}

// The section headers are not mapped: they are read from the module's file.
std::vector<ImageFunction> listed_functions(std::uintptr_t base) {
  const LoadedObject object = find_loaded(base);
  if (!object.found) return {};
  const std::string bytes = file_bytes(object.path);
  const auto header = read_at<Elf64_Ehdr>(bytes, 0);
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shentsize != sizeof(Elf64_Shdr)) {
    return {};
  }
  std::vector<Elf64_Shdr> sections;
  for (std::uint64_t i = 0; i < header->e_shnum; ++i) {
    const auto section = read_at<Elf64_Shdr>(bytes, header->e_shoff + i * sizeof(Elf64_Shdr));
    if (!section) return {};
    sections.push_back(*section);
  }

  std::vector<ImageFunction> functions;
  for (const Elf64_Shdr& table : sections) {
    if ((table.sh_type != SHT_SYMTAB && table.sh_type != SHT_DYNSYM) || table.sh_entsize != sizeof(Elf64_Sym)) continue;
    if (table.sh_offset > bytes.size() || table.sh_size > bytes.size() - table.sh_offset) continue;
    for (std::uint64_t at = table.sh_offset; at + sizeof(Elf64_Sym) <= table.sh_offset + table.sh_size;
         at += sizeof(Elf64_Sym)) {
      const Elf64_Sym symbol = *read_at<Elf64_Sym>(bytes, at);
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 || symbol.st_shndx == SHN_UNDEF ||
          symbol.st_shndx >= SHN_LORESERVE || symbol.st_value + symbol.st_size < symbol.st_value) {
        continue;
      }
      functions.push_back({symbol.st_value, symbol.st_value + symbol.st_size});
    }
  }
  // .symtab repeats what .dynsym holds.
  std::ranges::sort(functions, [](const ImageFunction& a, const ImageFunction& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  const auto repeated = std::ranges::unique(functions, {}, &ImageFunction::begin);
  functions.erase(repeated.begin(), repeated.end());
  return functions;
}

namespace system {

RangeAccess access_of(PageProtection protection) noexcept {
  return {(protection.native & PROT_READ) != 0, (protection.native & PROT_WRITE) != 0,
          (protection.native & PROT_EXEC) != 0};
}

}  // namespace system
}  // namespace platform
