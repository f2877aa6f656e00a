#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <string>
#include <vector>

#include "module_image_system.h"
#include "platform/module_image.h"

namespace platform {
namespace {

// What the dynamic loader knows of the module that starts at a base.
struct LoadedObject {
  std::uintptr_t base = 0;
  bool found = false;
  std::uint64_t image_size = 0;
  std::vector<ImageExtent> code;
  std::string path;
};

LoadedObject find_loaded(std::uintptr_t base) {
  LoadedObject object;
  object.base = base;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
        auto& wanted = *static_cast<LoadedObject*>(data);
        // Returning 0 moves dl_iterate_phdr on to the next object, and the 1 below ends the walk.
        // The base must match exactly: an address further inside a module finds nothing.
        if (info->dlpi_addr != wanted.base || info->dlpi_phnum == 0) return 0;
        wanted.found = true;
        wanted.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type == PT_LOAD) {
            // Segment addresses are relative to the base, so the furthest end is the size:
            // segments at 0 of 0x800 bytes and at 0x2000 of 0x300 bytes give 0x2300.
            wanted.image_size = std::max<std::uint64_t>(wanted.image_size, segment.p_vaddr + segment.p_memsz);
            if ((segment.p_flags & PF_X) != 0) wanted.code.push_back({segment.p_vaddr, segment.p_memsz});
          }
        }
        return 1;
      },
      &object);
  return object;
}

}  // namespace

std::optional<ImageHeaders> read_image_headers(std::uintptr_t base) {
  const LoadedObject object = find_loaded(base);
  if (!object.found) return std::nullopt;
  return ImageHeaders{object.image_size, std::nullopt, std::nullopt, object.code};
}

std::optional<std::filesystem::path> module_file(std::uintptr_t base) {
  const LoadedObject object = find_loaded(base);
  if (!object.found) return std::nullopt;
  // The executable itself goes by no name.
  return object.path.empty() ? std::filesystem::path("/proc/self/exe") : std::filesystem::path(object.path);
}

std::optional<CodeExtent> function_extent(std::uintptr_t address) {
  Dl_info info{};
  void* entry = nullptr;
  if (dladdr1(reinterpret_cast<const void*>(address), &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr ||
      info.dli_saddr == nullptr) {
    return std::nullopt;
  }
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  const auto begin = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  // dladdr gives the nearest symbol below, which need not reach this far.
  if (ELF64_ST_TYPE(symbol->st_info) != STT_FUNC || address - begin >= symbol->st_size) return std::nullopt;
  return CodeExtent{begin, begin + symbol->st_size};
}

namespace system {

common::MemoryAccess access_of(PageProtection protection) noexcept {
  return {(protection.native & PROT_READ) != 0, (protection.native & PROT_WRITE) != 0,
          (protection.native & PROT_EXEC) != 0};
}

}  // namespace system
}  // namespace platform
