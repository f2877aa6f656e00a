#pragma once

// Loading and releasing a module by full path, and the running executable's
// path. Windows semantics in both builds: the native build maps them onto
// dlopen and /proc/self/exe.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/expected.h"

namespace platform {

struct ModuleError {
  enum class Operation : std::uint8_t { Load, Release };
  Operation operation;
  std::uint32_t system_code;  // 0 when the system reported none
};

// "LoadLibraryExW failed", "FreeLibrary failed", each with ", but system did
// not report the error" when there is no system code.
std::string error_text(const ModuleError& error);

struct LoadedModule {
  void* handle;
  std::uintptr_t base;  // the address at which the module's image starts
};

// Loads the module with the given LoadLibraryExW flag word; the thread's
// critical-error dialogs are suppressed during the call.
common::Expected<LoadedModule, ModuleError> load_module(const std::filesystem::path& path, std::uint32_t flags);
common::Expected<void, ModuleError> release_module(const LoadedModule& module);
// The address of what the module exports under `name`; null when it
// exports nothing by that name.
void* find_export(const LoadedModule& module, const char* name);

// The running executable's full path, or the system's error code.
common::Expected<std::filesystem::path, std::uint32_t> executable_path();

}  // namespace platform
