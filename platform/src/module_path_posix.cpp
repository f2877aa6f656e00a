#include <dlfcn.h>
#include <link.h>

#include <system_error>

#include "platform/module.h"
#include "platform/module_path.h"

namespace platform {

common::Expected<std::filesystem::path, std::uint32_t> module_path_of(const void* address) {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 || map == nullptr) {
    return common::Unexpected{0u};
  }
  // The executable's own map has no name (dladdr would give its argv[0]).
  if (map->l_name == nullptr || map->l_name[0] == '\0') return executable_path();
  // A module loaded by a relative path keeps it, relative to the folder
  // that was current then.
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(map->l_name, error);
  if (error) return common::Unexpected{static_cast<std::uint32_t>(error.value())};
  return path;
}

}  // namespace platform
