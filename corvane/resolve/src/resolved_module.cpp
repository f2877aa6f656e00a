#include "corvane/resolve/resolved_module.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/table.h"
#include "velloc/fatal.h"

namespace corvane {
namespace {

using offsets::GameModule;
using offsets::LayoutValue;

// Every row of the module, or only its objects.
constexpr bool counts(const offsets::OffsetEntry& row, GameModule module, bool objects_only) {
  return row.module == module && (!objects_only || row.kind == offsets::OffsetKind::Data);
}

constexpr std::size_t row_count(GameModule module, bool objects_only) {
  return static_cast<std::size_t>(std::count_if(std::begin(offsets::offset_table), std::end(offsets::offset_table),
                                                [=](const auto& row) { return counts(row, module, objects_only); }));
}

template <GameModule Module, bool ObjectsOnly = false>
constexpr std::array<std::string_view, row_count(Module, ObjectsOnly)> row_names() {
  std::array<std::string_view, row_count(Module, ObjectsOnly)> names{};
  std::size_t next = 0;
  for (const offsets::OffsetEntry& row : offsets::offset_table) {
    if (counts(row, Module, ObjectsOnly)) names[next++] = row.name;
  }
  return names;
}

template <std::size_t N>
constexpr std::array<std::string_view, N> layout_names(const std::array<LayoutValue, N>& values) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = values[i].name;
  return names;
}

constexpr auto engine_rows = row_names<GameModule::Engine>();
constexpr auto server_rows = row_names<GameModule::Server>();
constexpr auto engine_objects = row_names<GameModule::Engine, true>();
constexpr auto server_objects = row_names<GameModule::Server, true>();
constexpr auto engine_layout = layout_names(offsets::client_layout_values);
constexpr auto server_layout = layout_names(offsets::player_layout_values);

// Sections name a module as the records do in every build, natively too.
constexpr gamedata::ModuleSchema schema[] = {{"engine.dll", engine_rows, engine_layout, engine_objects},
                                             {"server.dll", server_rows, server_layout, server_objects}};

const gamedata::ModuleSchema& schema_of(GameModule module) noexcept {
  return schema[module == GameModule::Engine ? 0 : 1];
}

// The sections that state this build, each with its file's name, in the
// order the files take precedence.
using StatingSections = std::vector<std::pair<std::string_view, const gamedata::Section*>>;

template <class Read>
std::optional<std::pair<std::uint32_t, std::string_view>> first_stated(const StatingSections& sections, Read&& read) {
  for (const auto& [source, section] : sections) {
    if (const std::optional<std::uint32_t> value = read(*section)) return std::pair{*value, source};
  }
  return std::nullopt;
}

}  // namespace

gamedata::Schema game_data_schema() noexcept { return schema; }

std::span<const LayoutValue> layout_values(GameModule module) noexcept {
  if (module == GameModule::Engine) return offsets::client_layout_values;
  return offsets::player_layout_values;
}

const ResolvedRow& ResolvedModule::row(std::string_view name) const {
  const auto found =
      std::find_if(rows.begin(), rows.end(), [name](const ResolvedRow& row) { return row.entry.name == name; });
  if (found == rows.end()) velloc::fail(fmt::format("{} has no row {}", schema_of(module).name, name));
  return *found;
}

offsets::ClientLayout ResolvedModule::client_layout() const {
  std::array<std::size_t, offsets::client_layout_values.size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = layout.at(i).resolved;
  return offsets::client_layout_from(values);
}

offsets::PlayerLayout ResolvedModule::player_layout() const {
  std::array<std::size_t, offsets::player_layout_values.size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = layout.at(i).resolved;
  return offsets::player_layout_from(values);
}

std::size_t ResolvedModule::layout_extent() const noexcept {
  if (module == GameModule::Engine) return layout.front().resolved;  // the client stride
  return offsets::player_extent;
}

std::string_view ResolvedModule::layout_object() const noexcept {
  return module == GameModule::Engine ? "client slot" : "player entity";
}

bool ResolvedModule::runs_past_extent(const ResolvedLayoutValue& value) const noexcept {
  return value.value.size != 0 && value.resolved + value.value.size > layout_extent();
}

ResolvedModule resolve_module(GameModule module, std::uintptr_t base, const gamedata::BuildIdentity& identity,
                              const GameDataSources& sources) {
  StatingSections sections;
  for (const GameDataSource& source : sources) {
    if (const gamedata::Section* section = source.data.section_for(schema_of(module).name, identity)) {
      sections.emplace_back(source.name, section);
    }
  }
  ResolvedModule resolved{module, base, !sections.empty(), {}, {}};
  // Where nothing in the files states a value, the compiled-in table gives
  // it; the signatures that find moved code will be looked at first.
  for (const offsets::OffsetEntry& entry : offsets::offset_table) {
    if (entry.module != module) continue;
    ResolvedRow row{entry, compiled_in_source};
    if (const auto stated = first_stated(sections, [&](const auto& section) { return section.row(entry.name); })) {
      std::tie(row.entry.offset, row.source) = *stated;
    }
    resolved.rows.push_back(row);
  }
  for (const LayoutValue& value : layout_values(module)) {
    ResolvedLayoutValue layout_value{value, value.known, compiled_in_source};
    if (const auto stated =
            first_stated(sections, [&](const auto& section) { return section.layout_value(value.name); })) {
      std::tie(layout_value.resolved, layout_value.source) = *stated;
    }
    resolved.layout.push_back(layout_value);
  }
  // The client array spans its slots at the stride resolved.
  if (module == GameModule::Engine) {
    for (ResolvedRow& row : resolved.rows) {
      if (row.entry.name == offsets::engine::client_array.name) {
        row.entry.size = offsets::engine::client_count * resolved.layout_extent();
      }
    }
  }
  return resolved;
}

}  // namespace corvane
