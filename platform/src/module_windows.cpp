/*
 * Wraps the Windows loader calls and turns their failures into ModuleError values. The last error
 * is cleared before loading and releasing, so a code of 0 means that the system reported none.
 */
#include <windows.h>

#include "module_file_name_windows.h"
#include "platform/module.h"

namespace platform {

common::Expected<LoadedModule, ModuleError> load_module(const std::filesystem::path& path, std::uint32_t flags) {
  DWORD previous_mode = 0;
  const BOOL mode_changed = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode);
  SetLastError(0);
  HMODULE handle = LoadLibraryExW(path.c_str(), nullptr, flags);
  // The code is read before the error mode is restored, because that call may change the last
  // error.
  const DWORD code = GetLastError();
  // If the mode was not changed, previous_mode was not filled in and must not be applied.
  if (mode_changed) SetThreadErrorMode(previous_mode, nullptr);
  if (handle == nullptr) return common::Unexpected{ModuleError{ModuleError::Operation::Load, code}};
  return LoadedModule{handle, reinterpret_cast<std::uintptr_t>(handle)};
}

common::Expected<void, ModuleError> release_module(const LoadedModule& module) {
  SetLastError(0);
  if (!FreeLibrary(static_cast<HMODULE>(module.handle))) {
    return common::Unexpected{ModuleError{ModuleError::Operation::Release, GetLastError()}};
  }
  return {};
}

void* find_export(const LoadedModule& module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module.handle), name));
}

common::Expected<std::filesystem::path, std::uint32_t> executable_path() { return module_file_name(nullptr); }

}  // namespace platform
