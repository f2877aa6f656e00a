// corvane-scenario FILE: runs one end-to-end scenario against the simulated
// server and the real plugin, and exits 0 when every check passed.

#include <cstdio>
#include <string>

#include "game_build.h"
#include "scenario.h"
#include "server.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: corvane-scenario FILE\n");
    return 2;
  }
  const auto scenario = sim::read_scenario(argv[1]);
  if (!scenario) {
    std::fprintf(stderr, "corvane-scenario: %s\n", scenario.error().c_str());
    return 2;
  }

  sim::ServerOptions options;
  for (std::size_t i = 0; i < scenario->server_options.size();) {
    const auto taken = sim::take_server_option(scenario->server_options, i, options);
    if (!taken || !*taken) {
      std::fprintf(stderr, "corvane-scenario: %s: bad server option %s\n", argv[1],
                   taken ? scenario->server_options[i].c_str() : taken.error().c_str());
      return 2;
    }
  }

  if (const auto status = sim::run_elsewhere_for_game_build(options.game_build, "corvane-scenario", argc, argv))
    return *status;

  // Never destroyed, as the server that prints to it.
  sim::Terminal& terminal = *new sim::Terminal;
  const auto server = sim::Server::start(options, terminal);
  if (!server) {
    std::fprintf(stderr, "corvane-scenario: %s\n", server.error().c_str());
    return 1;
  }
  const bool passed = sim::run_scenario(*scenario, **server);
  (*server)->stop();
  return passed ? 0 : 1;
}
