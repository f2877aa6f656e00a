/*
 * Loads a plugin's shared library and gathers the entry points a host calls, with one pair of
 * helpers per platform hiding the loader's API. A load either yields a module with its whole
 * export table filled in or an error text. The path helpers place the default plugin below the
 * directory of the running executable.
 */
#include "fakes/plugin_module.h"

#include <cstring>

#include "platform/module.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace fakes {
namespace {

#if defined(_WIN32)
void* open_module(const std::filesystem::path& path) { return LoadLibraryW(path.c_str()); }
void* find_export(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}
#else
// RTLD_NOW makes an unresolved symbol fail here, at load, rather than at the first call into the
// plugin.
void* open_module(const std::filesystem::path& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
void* find_export(void* module, const char* name) { return dlsym(module, name); }
#endif

template <class Fn>
bool resolve(void* module, const char* name, Fn& function, std::string& missing) {
  void* address = find_export(module, name);
  if (address == nullptr) {
    missing += missing.empty() ? name : std::string(", ") + name;
    return false;
  }
  // The bytes are copied because C++ does not guarantee a cast from an object pointer to a
  // function pointer.
  std::memcpy(&function, &address, sizeof function);
  return true;
}

}  // namespace

common::Expected<PluginModule, std::string> PluginModule::load(const std::filesystem::path& path) {
  void* module = open_module(path);
  if (module == nullptr) return common::Unexpected{"cannot load the plugin " + path.string()};
  PluginExports exports{};
  std::string missing;
  // The results are ignored on purpose: each failure adds its name to missing, so one error lists
  // all absent exports, as "A, B", not just the first.
  resolve(module, "PLUGIN_INIT", exports.init, missing);
  resolve(module, "PLUGIN_INIT_SQVM_CLIENT", exports.init_sqvm_client, missing);
  resolve(module, "PLUGIN_INIT_SQVM_SERVER", exports.init_sqvm_server, missing);
  resolve(module, "PLUGIN_INFORM_SQVM_CREATED", exports.inform_sqvm_created, missing);
  resolve(module, "PLUGIN_INFORM_SQVM_DESTROYED", exports.inform_sqvm_destroyed, missing);
  resolve(module, "PLUGIN_INFORM_DLL_LOAD", exports.inform_dll_load, missing);
  resolve(module, "PLUGIN_RECEIVE_PRESENCE", exports.receive_presence, missing);
  if (!missing.empty()) return common::Unexpected{"the plugin lacks the exports " + missing};
  return PluginModule(module, exports);
}

std::filesystem::path game_directory() {
  auto exe = platform::executable_path();
  // Without a known executable path, the working directory stands in for the game's.
  return exe ? exe->parent_path() : std::filesystem::current_path();
}

std::filesystem::path default_plugin_path() {
#if defined(_WIN32)
  return game_directory() / "plugins" / "corvane.dll";
#else
  return game_directory() / "plugins" / "corvane.so";
#endif
}

}  // namespace fakes
