#pragma once

// The game's modules, one row each: the name the plugin's records and the
// game-data files give a module, where the game keeps its file, how the
// plugin loads it, and the layout of the objects its rows reach. Everything
// that names, finds or loads a module reads it here; a further module is one
// more row.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "corvane/offsets/layout.h"
#include "corvane/offsets/offset.h"
#include "corvane/offsets/table.h"
#include "platform/module_image.h"

namespace corvane::offsets {

// Flag words of the system's extended module load (LoadLibraryExW).
inline constexpr std::uint32_t default_search = 0;
inline constexpr std::uint32_t altered_search_path = 0x8;  // the module's own imports from its directory

// The fields of the objects a module's rows reach, as a game-data file may
// state them.
struct ModuleLayout {
  std::string_view object;  // "client slot": what the fields lie in
  std::span<const LayoutValue> values;
  // The bytes from an object's start that its fields end within; 0 where
  // that is the layout's first value, the stride of an array of them.
  std::size_t fixed_extent;
};

struct ModuleFacts {
  GameModule module;
  std::string_view name;        // "server.dll": in records and game-data files, in every build
  std::string_view short_name;  // "server": "hooking server functions"
  bool prefixed;                // its file carries the platform's library prefix (libserver.dll natively)
  bool in_retail_dir;           // under bin/x64_retail rather than beside the executable
  std::uint32_t load_flags;
  ModuleLayout layout;  // none for a module without rows
};

inline constexpr std::array<ModuleFacts, 4> module_facts{{
    {GameModule::Engine,
     "engine.dll",
     "engine",
     false,
     true,
     altered_search_path,
     {"client slot", client_layout_values, 0}},
    {GameModule::Server,
     "server.dll",
     "server",
     true,
     false,
     default_search,
     {"player entity", player_layout_values, player_extent}},
    {GameModule::Client, "client.dll", "client", false, true, altered_search_path, {}},
    {GameModule::Matsys, "materialsystem_dx11.dll", "matsys", false, true, altered_search_path, {}},
}};

constexpr bool facts_in_order() {
  for (std::size_t i = 0; i < module_facts.size(); ++i) {
    if (static_cast<std::size_t>(module_facts[i].module) != i) return false;
  }
  return true;
}
static_assert(facts_in_order(), "a module's row stands at its enumerator");

constexpr const ModuleFacts& facts_of(GameModule module) { return module_facts[static_cast<std::size_t>(module)]; }

constexpr bool has_rows(GameModule module) {
  return std::any_of(std::begin(offset_table), std::end(offset_table),
                     [module](const OffsetEntry& row) { return row.module == module; });
}

// The modules the offset table has rows in, in the order of the facts: the
// ones the build guard checks and a game-data file may name.
inline constexpr auto table_modules = [] {
  constexpr std::size_t count = static_cast<std::size_t>(std::count_if(
      module_facts.begin(), module_facts.end(), [](const ModuleFacts& facts) { return has_rows(facts.module); }));
  std::array<GameModule, count> modules{};
  std::size_t next = 0;
  for (const ModuleFacts& facts : module_facts) {
    if (has_rows(facts.module)) modules[next++] = facts.module;
  }
  return modules;
}();

constexpr bool layouts_where_rows() {
  for (const ModuleFacts& facts : module_facts) {
    if (has_rows(facts.module) == facts.layout.object.empty()) return false;
  }
  return true;
}
static_assert(layouts_where_rows(), "a module with rows has a layout, and only such a module");

// The module's file name on this platform: "libserver.dll" natively.
inline std::string file_name(const ModuleFacts& facts) {
  return std::string(facts.prefixed ? platform::library_prefix : "") + std::string(facts.name);
}

// The folder of the game directory that holds the module's file.
inline std::filesystem::path module_folder(const std::filesystem::path& game_dir, const ModuleFacts& facts) {
  return facts.in_retail_dir ? game_dir / "bin" / "x64_retail" : game_dir;
}

}  // namespace corvane::offsets
