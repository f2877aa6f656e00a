// The simulated dedicated server: plays the host (the mod loader) for the
// real plugin binary, drives its entry points in the host's order, prints
// the host log and reads console lines from the terminal or a script.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "game_commands.h"
#include "sim/console.h"
#include "sim/game.h"
#include "sim/host_log.h"
#include "sim/plugin_module.h"

namespace {

bool stdin_is_terminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stdin)) != 0;
#else
  return isatty(fileno(stdin)) != 0;
#endif
}

void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Runs console lines until the input ends or `running` turns false. A person
// at a terminal gets a prompt; lines from a script or a pipe are echoed after
// it instead.
void run_console(std::istream& input, bool prompt, const bool& running) {
  sim::Console& console = sim::Console::instance();
  std::string line;
  while (running) {
    if (prompt) write_out("] ");
    if (!std::getline(input, line)) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!prompt) write_out("] " + line + "\n");
    console.execute(line);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path plugin_path = sim::default_plugin_path();
  std::optional<std::filesystem::path> script_path;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--plugin" && i + 1 < argc) {
      plugin_path = argv[++i];
    } else if (argument == "--script" && i + 1 < argc) {
      script_path = argv[++i];
    } else {
      std::fprintf(stderr, "usage: corvane-sim [--plugin PATH] [--script FILE]\n");
      return 2;
    }
  }

  std::ifstream script;
  if (script_path) {
    script.open(*script_path);
    if (!script) {
      std::fprintf(stderr, "corvane-sim: cannot read the script %s\n", script_path->string().c_str());
      return 1;
    }
  }

  // The game has its modules loaded before the mod loader reports them.
  const auto game = sim::Game::load(sim::game_directory());
  if (!game) {
    std::fprintf(stderr, "corvane-sim: %s\n", game.error().c_str());
    return 1;
  }

  auto plugin = sim::PluginModule::load(plugin_path);
  if (!plugin) {
    std::fprintf(stderr, "corvane-sim: %s\n", plugin.error().c_str());
    return 1;
  }
  sim::HostLog::print_to_stdout(true);

  sim::Console& console = sim::Console::instance();
  const velloc::HostFunctionTable functions{sim::HostLog::log_message(), nullptr, sim::Console::create_object()};
  const velloc::HostPluginInfo info{nullptr, nullptr, 1};
  plugin->exports().init(&functions, &info);
  plugin->exports().inform_dll_load(static_cast<std::int32_t>(velloc::PluginLoadDLL::Engine),
                                    &console.engine_functions());
  plugin->exports().inform_dll_load(static_cast<std::int32_t>(velloc::PluginLoadDLL::Client), nullptr);
  plugin->exports().inform_dll_load(static_cast<std::int32_t>(velloc::PluginLoadDLL::Server), nullptr);

  bool running = true;
  console.add_host_command("quit", "stops the server", [&](const std::vector<std::string>&) { running = false; });
  sim::add_game_commands(console, *game);
  if (script_path) {
    run_console(script, false, running);
  } else {
    const bool interactive = stdin_is_terminal();
    if (interactive) write_out("corvane-sim console: help lists every command and variable, quit stops the server\n");
    run_console(std::cin, interactive, running);
  }
  return 0;
}
