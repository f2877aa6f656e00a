// Writes the template of an operator's game-data file for the build
// FAKES_GAME_BUILD: every row of both modules where that build has it, and
// the client layout where it is not the ordinary build's. The build
// identities are left as @ENGINE_KEYS@ and @SERVER_KEYS@: a module's time
// stamp is its link time, so the build fills them in from the files
// (sim/scenarios/game_data/fixtures.cmake).

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/table.h"
#include "corvane/resolve/schema.h"
#include "fakes/game_builds.h"

namespace {

using corvane::offsets::GameModule;
using fakes::GameBuild;

constexpr GameBuild this_build = GameBuild::FAKES_GAME_BUILD;

std::string module_section(GameModule module, std::string_view keys) {
  const corvane::gamedata::ModuleSchema& schema = corvane::module_schema(module);
  corvane::gamedata::Section section{&schema, std::nullopt, {}, {}};
  for (const corvane::offsets::OffsetEntry& row : corvane::offsets::offset_table) {
    if (row.module != module) continue;
    section.rows.emplace_back(
        corvane::gamedata::RowValue{static_cast<std::uint32_t>(fakes::offset_in(this_build, row.kind, row.offset))});
  }
  section.layout.resize(schema.layout.size());
  const fakes::ClientLayout layout = fakes::client_layout(this_build);
  const fakes::ClientLayout ordinary = fakes::client_layout(GameBuild::Ordinary);
  const bool layout_changed = layout.stride != ordinary.stride || layout.name_offset != ordinary.name_offset;
  if (module == GameModule::Engine && layout_changed) {
    // client_stride and client.name, in the layout's order.
    section.layout[0] = static_cast<std::uint32_t>(layout.stride);
    section.layout[2] = static_cast<std::uint32_t>(layout.name_offset);
  }
  return corvane::gamedata::section_text(section, keys);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: game_data_template OUTPUT\n", stderr);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << "# The operator's game data for the modules of this game directory, which\n"
         "# no longer fit the offsets compiled into the plugin.\n\n"
      << module_section(GameModule::Engine, "@ENGINE_KEYS@") << '\n'
      << module_section(GameModule::Server, "@SERVER_KEYS@");
  out.close();
  if (out) return 0;
  std::fprintf(stderr, "game_data_template: cannot write %s\n", argv[1]);
  return 1;
}
