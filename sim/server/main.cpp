// The simulated dedicated server: plays the host (the mod loader) for the
// real plugin binary, drives its entry points in the host's order and prints
// the host log.

#include <cstdio>
#include <filesystem>
#include <string>

#include "sim/host_log.h"
#include "sim/plugin_module.h"

int main(int argc, char** argv) {
  std::filesystem::path plugin_path = sim::default_plugin_path();
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--plugin" && i + 1 < argc) {
      plugin_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: corvane-sim [--plugin PATH]\n");
      return 2;
    }
  }

  auto plugin = sim::PluginModule::load(plugin_path);
  if (!plugin) {
    std::fprintf(stderr, "corvane-sim: %s\n", plugin.error().c_str());
    return 1;
  }
  sim::HostLog::print_to_stdout(true);

  const velloc::HostFunctionTable functions{sim::HostLog::log_message(), nullptr, nullptr};
  const velloc::HostPluginInfo info{nullptr, nullptr, 1};
  plugin->exports().init(&functions, &info);
  plugin->exports().inform_dll_load(static_cast<std::int32_t>(velloc::PluginLoadDLL::Client), nullptr);
  plugin->exports().inform_dll_load(static_cast<std::int32_t>(velloc::PluginLoadDLL::Server), nullptr);
  return 0;
}
