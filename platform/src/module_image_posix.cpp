#include <elf.h>
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <string>

#include "binfile/binary_image.h"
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

}  // namespace

std::optional<ImageHeaders> read_image_headers(std::uintptr_t base) {
  const LoadedObject object = find_loaded(base);
  if (!object.found) return std::nullopt;
  return ImageHeaders{object.image_size, std::nullopt};
}

// The section headers are not mapped: the symbols are read from the
// module's file.
std::vector<ImageFunction> listed_functions(std::uintptr_t base) {
  const LoadedObject object = find_loaded(base);
  if (!object.found) return {};
  const auto image = binfile::read_binary_image(object.path.empty() ? "/proc/self/exe" : object.path);
  if (!image) return {};
  std::vector<ImageFunction> functions;
  functions.reserve(image->listed.size());
  for (const binfile::Function& function : image->listed) {
    if (function.rva + function.size < function.rva) continue;
    functions.push_back({function.rva, function.rva + function.size});
  }
  return functions;
}

namespace system {

RangeAccess access_of(PageProtection protection) noexcept {
  return {(protection.native & PROT_READ) != 0, (protection.native & PROT_WRITE) != 0,
          (protection.native & PROT_EXEC) != 0};
}

}  // namespace system
}  // namespace platform
