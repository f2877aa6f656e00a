#pragma once

// The game-data files a module's rows are resolved from, and the names the
// records credit values to.

#include <string>
#include <string_view>
#include <vector>

#include "corvane/gamedata/game_data.h"

namespace corvane {

// A game-data file that was read, and the name its values are credited to.
struct GameDataSource {
  std::string name;  // the file's name, without its folder
  gamedata::GameData data;
};
// In the order their sections take precedence.
using GameDataSources = std::vector<GameDataSource>;

inline constexpr std::string_view compiled_in_source = "the compiled-in table";

}  // namespace corvane
