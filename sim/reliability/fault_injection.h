#pragma once

// Induced failures at the real plugin binary's boundaries, as tables: each row
// crosses one boundary under one failure and expects its report; then the
// boundary has returned with nothing unwinding into the host, and the game
// loop still ticks. ctest runs each row in its own process.

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "real_plugin.h"
#include "report.h"

namespace sim::reliability {

struct FaultRow {
  std::string_view name;
  std::function<void(RealPlugin&)> arrange;  // before the failing call; may be empty
  std::function<void(RealPlugin&)> cross;
  std::vector<ExpectedRecord> report;     // also from the plugin's own threads, after `cross` returned
  std::function<void(RealPlugin&)> then;  // what the failure left behind; may be empty
};

void PrintTo(const FaultRow& row, std::ostream* out);

ExpectedRecord info(std::string module_path, std::string message);

// Loads the plugin with the game's modules from `game_dir` and runs `row`
// against it: once per process.
void inject(const FaultRow& row, const std::filesystem::path& game_dir);

}  // namespace sim::reliability
