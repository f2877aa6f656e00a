#pragma once

// The plugin binary as the host sees it: loaded by path, its seven exports
// resolved by name.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/expected.h"
#include "platform/abi.h"
#include "velloc/wrappers/tessaril.h"

namespace fakes {

struct PluginExports {
  void(PLATFORM_MSABI* init)(const velloc::HostFunctionTable*, const velloc::HostPluginInfo*);
  void(PLATFORM_MSABI* init_sqvm_client)(const void*);
  void(PLATFORM_MSABI* init_sqvm_server)(const void*);
  void(PLATFORM_MSABI* inform_sqvm_created)(std::int32_t, void*);
  void(PLATFORM_MSABI* inform_sqvm_destroyed)(std::int32_t);
  void(PLATFORM_MSABI* inform_dll_load)(std::int32_t, const velloc::EngineFunctions*);
  void(PLATFORM_MSABI* receive_presence)(const void*);
};

class PluginModule {
 public:
  // LoadLibraryW under Windows, dlopen natively; every export must resolve.
  static common::Expected<PluginModule, std::string> load(const std::filesystem::path& path);

  const PluginExports& exports() const noexcept { return exports_; }
  void* native_handle() const noexcept { return handle_; }

 private:
  PluginModule(void* handle, const PluginExports& exports) : handle_(handle), exports_(exports) {}
  void* handle_;
  PluginExports exports_;
};

// The game directory: the one holding the running executable.
std::filesystem::path game_directory();
// The built plugin inside the game directory's plugin folder.
std::filesystem::path default_plugin_path();

}  // namespace fakes
