/*
 * Builds, at compile time, the list of names that game data may use for each module: the table's
 * row names, the layout value names and the names of objects alone. Each list is a constexpr array
 * made from the offset table or the module's facts, and make_schema gathers them into one entry
 * per element of table_modules, in the same order. module_schema depends on that order, because it
 * uses a module's position in table_modules as the index into the schema.
 */
#include "corvane/resolve/schema.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "corvane/offsets/modules.h"
#include "corvane/offsets/table.h"
#include "velloc/fatal.h"

namespace corvane {
namespace {

using offsets::GameModule;

// Every row of the module, or only its objects.
constexpr bool counts(const offsets::OffsetEntry& row, GameModule module, bool objects_only) {
  return row.module == module && (!objects_only || row.kind == offsets::OffsetKind::Data);
}

// The count is a pass of its own because row_names needs it as an array size before it can copy a
// name. Both passes ask counts(), so the size and the number of names written agree; a filter
// changed in one place only would leave empty names or write past the end.
constexpr std::size_t row_count(GameModule module, bool objects_only) {
  return static_cast<std::size_t>(std::count_if(std::begin(offsets::offset_table), std::end(offsets::offset_table),
                                                [=](const auto& row) { return counts(row, module, objects_only); }));
}

template <GameModule Module, bool ObjectsOnly>
constexpr std::array<std::string_view, row_count(Module, ObjectsOnly)> row_names() {
  std::array<std::string_view, row_count(Module, ObjectsOnly)> names{};
  std::size_t next = 0;
  for (const offsets::OffsetEntry& row : offsets::offset_table) {
    if (counts(row, Module, ObjectsOnly)) names[next++] = row.name;
  }
  return names;
}

template <GameModule Module>
constexpr auto layout_names() {
  // Has to be constexpr itself, since values.size() is the bound of the array below.
  constexpr auto values = offsets::facts_of(Module).layout.values;
  std::array<std::string_view, values.size()> names{};
  for (std::size_t i = 0; i < values.size(); ++i) names[i] = values[i].name;
  return names;
}

template <GameModule Module>
inline constexpr auto rows_of = row_names<Module, false>();
template <GameModule Module>
inline constexpr auto objects_of = row_names<Module, true>();
template <GameModule Module>
inline constexpr auto layout_of = layout_names<Module>();

// Sections name a module as the records do in every build, natively too.
template <std::size_t... Index>
constexpr auto make_schema(std::index_sequence<Index...>) {
  return std::array<gamedata::ModuleSchema, sizeof...(Index)>{
      {{offsets::facts_of(offsets::table_modules[Index]).name, rows_of<offsets::table_modules[Index]>,
        layout_of<offsets::table_modules[Index]>, objects_of<offsets::table_modules[Index]>}...}};
}
constexpr auto schema = make_schema(std::make_index_sequence<offsets::table_modules.size()>());

}  // namespace

gamedata::Schema game_data_schema() noexcept { return schema; }

const gamedata::ModuleSchema& module_schema(GameModule module) {
  const auto found = std::find(offsets::table_modules.begin(), offsets::table_modules.end(), module);
  // A module outside table_modules has no entry to refer to, so this ends in a failure that names
  // the module.
  if (found == offsets::table_modules.end()) {
    velloc::fail(fmt::format("{} has no rows", offsets::facts_of(module).name));
  }
  return schema[static_cast<std::size_t>(found - offsets::table_modules.begin())];
}

}  // namespace corvane
