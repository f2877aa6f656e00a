/*
 * Loads, releases and searches modules through the dynamic loader, and finds the running program
 * through /proc. A LoadedModule pairs the dlopen handle, needed for release and lookup, with the
 * load address from the link map. Each successful load holds a reference that release_module gives
 * back.
 */
#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <system_error>

#include "platform/module.h"

namespace platform {

// The Windows flag word has no POSIX meaning; dlopen resolves the module's
// own dependencies by its usual rules.
common::Expected<LoadedModule, ModuleError> load_module(const std::filesystem::path& path, std::uint32_t /*flags*/) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // dlopen reports its failures as text without a number, so ENOENT is given whatever the cause.
  if (handle == nullptr) return common::Unexpected{ModuleError{ModuleError::Operation::Load, ENOENT}};
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    // The caller gets no handle on this path, so the reference must be dropped here.
    dlclose(handle);
    return common::Unexpected{ModuleError{ModuleError::Operation::Load, 0}};
  }
  return LoadedModule{handle, static_cast<std::uintptr_t>(map->l_addr)};
}

common::Expected<void, ModuleError> release_module(const LoadedModule& module) {
  if (dlclose(module.handle) != 0) return common::Unexpected{ModuleError{ModuleError::Operation::Release, 0}};
  return {};
}

void* find_export(const LoadedModule& module, const char* name) { return dlsym(module.handle, name); }

common::Expected<std::filesystem::path, std::uint32_t> executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return common::Unexpected{static_cast<std::uint32_t>(error.value())};
  return path;
}

}  // namespace platform
