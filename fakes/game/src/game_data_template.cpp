// Writes, for the build FAKES_GAME_BUILD, the template of an operator's
// game-data file: every row of both modules where that build has it, and the
// client layout where it is not the ordinary build's. The build identities
// are left as @ENGINE_KEYS@ and @SERVER_KEYS@: a module's time stamp is its
// link time, so the build fills them in from the files
// (sim/scenarios/game_data/fixtures.cmake). With --values it writes instead
// every row and layout value of that build as CMake variables (ROW_<name>,
// LAYOUT_<name> with `_` for `.`), for templates written by hand to state.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/modules.h"
#include "corvane/offsets/table.h"
#include "corvane/resolve/schema.h"
#include "fakes/game_builds.h"

namespace {

using corvane::offsets::GameModule;
using fakes::GameBuild;

constexpr GameBuild this_build = GameBuild::FAKES_GAME_BUILD;

// This build's layout values of `module`, in the schema's order.
std::vector<std::size_t> layout_values(GameModule module) {
  std::vector<std::size_t> values;
  for (const corvane::offsets::LayoutValue& value : corvane::offsets::facts_of(module).layout.values) {
    values.push_back(value.known);
  }
  if (module == GameModule::Engine) {
    // client_stride and client.name, in the layout's order.
    const fakes::ClientLayout layout = fakes::client_layout(this_build);
    values[0] = layout.stride;
    values[2] = layout.name_offset;
  }
  return values;
}

std::uint32_t row_offset(const corvane::offsets::OffsetEntry& row) {
  return static_cast<std::uint32_t>(fakes::offset_in(this_build, row.kind, row.offset));
}

std::string module_section(GameModule module, std::string_view keys) {
  const corvane::gamedata::ModuleSchema& schema = corvane::module_schema(module);
  corvane::gamedata::Section section{&schema, std::nullopt, {}, {}};
  for (const corvane::offsets::OffsetEntry& row : corvane::offsets::offset_table) {
    if (row.module == module) section.rows.emplace_back(corvane::gamedata::RowValue{row_offset(row)});
  }
  const auto& known = corvane::offsets::facts_of(module).layout.values;
  const std::vector<std::size_t> values = layout_values(module);
  section.layout.resize(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i] != known[i].known) section.layout[i] = static_cast<std::uint32_t>(values[i]);
  }
  return corvane::gamedata::section_text(section, keys);
}

std::string template_text() {
  return "# The operator's game data for the modules of this game directory, which\n"
         "# no longer fit the offsets compiled into the plugin.\n\n" +
         module_section(GameModule::Engine, "@ENGINE_KEYS@") + '\n' +
         module_section(GameModule::Server, "@SERVER_KEYS@");
}

std::string hex(std::size_t value) {
  char digits[16];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value, 16).ptr;
  return "0x" + std::string(std::begin(digits), end);
}

std::string values_text() {
  std::string text;
  for (const corvane::offsets::OffsetEntry& row : corvane::offsets::offset_table) {
    text += "set(ROW_" + std::string(row.name) + " " + hex(row_offset(row)) + ")\n";
  }
  for (const GameModule module : {GameModule::Engine, GameModule::Server}) {
    const auto& names = corvane::offsets::facts_of(module).layout.values;
    const std::vector<std::size_t> values = layout_values(module);
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::string name(names[i].name);
      std::ranges::replace(name, '.', '_');
      text += "set(LAYOUT_" + name + " " + hex(values[i]) + ")\n";
    }
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const bool values = argc == 3 && std::string_view(argv[1]) == "--values";
  if (argc != 2 && !values) {
    std::fputs("usage: game_data_template [--values] OUTPUT\n", stderr);
    return 2;
  }
  const char* path = argv[argc - 1];
  std::ofstream out(path, std::ios::binary);
  out << (values ? values_text() : template_text());
  out.close();
  if (out) return 0;
  std::fprintf(stderr, "game_data_template: cannot write %s\n", path);
  return 1;
}
