// The game-data files beside the plugin, read once per process; what cannot
// be read is one error record under the loaders' module path.

#include <array>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "computed_once.h"
#include "corvane/gamedata/game_data.h"
#include "corvane/resolve/schema.h"
#include "kq5dlls.h"
#include "platform/module_path.h"
#include "velloc/no_destructor.h"

namespace corvane {

// Reads the game-data files into a list of parsed sources, each kept under its bare file name,
// with the operator's file ahead of the shipped one. A file that is missing or fails to load adds
// no entry. game_data_sources runs this for the plugin itself and keeps the list in a slot that
// later calls share.
GameDataSources read_game_data_sources(const std::filesystem::path& plugin_path) {
  // names[i] labels paths[i], so this order must match the one game_data_paths returns.
  const std::array<std::string_view, 2> names{gamedata::operator_file_name, gamedata::shipped_file_name};
  const auto paths = gamedata::game_data_paths(plugin_path);
  GameDataSources sources;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto data = gamedata::load_game_data(paths[i], game_data_schema());
    if (data) {
      sources.push_back({std::string(names[i]), std::move(*data)});
    } else if (!data.error().missing) {
      VELLOC_ERROR(kq5dlls_site, "{}", data.error().text());
    }
  }
  return sources;
}

const GameDataSources& game_data_sources() {
  static constinit velloc::OnceSlot<GameDataSources> sources;
  static velloc::NoDestructor<std::mutex> reading;
  return computed_once(sources, *reading, [] {
    // The address of a function in this module makes the lookup find the plugin's file, not the
    // host executable's.
    const auto plugin_path = platform::module_path_of(reinterpret_cast<const void*>(&game_data_sources));
    if (plugin_path) return read_game_data_sources(*plugin_path);
    VELLOC_WARN(kq5dlls_site, "no game-data file is read: the plugin's own file is unknown (os error {})",
                plugin_path.error());
    return GameDataSources{};
  });
}

}  // namespace corvane
