#pragma once

// A game module's rows of the offset table and the layout its views read,
// resolved for the build that is loaded: each value from the first game-data
// file whose section names that build and states it, else from the
// compiled-in table. Nothing here checks or logs: the loaders do
// (kq5dlls.cpp), and every value passes the same checks whatever its source.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/layout.h"
#include "corvane/offsets/offset.h"

namespace corvane {

// A game-data file that was read, and the name its values are credited to.
struct GameDataSource {
  std::string_view name;  // the file's name, without its folder
  gamedata::GameData data;
};
// In the order their sections take precedence.
using GameDataSources = std::vector<GameDataSource>;

// What a game-data file may state: both modules, their rows and layout values.
gamedata::Schema game_data_schema() noexcept;

inline constexpr std::string_view compiled_in_source = "the compiled-in table";

struct ResolvedRow {
  offsets::OffsetEntry entry;  // with its offset, and the client array with its size, as resolved
  std::string_view source;
};

struct ResolvedLayoutValue {
  offsets::LayoutValue value;  // its name and extent, and the known build's value
  std::size_t resolved;
  std::string_view source;
};

struct ResolvedModule {
  offsets::GameModule module;
  std::uintptr_t base;
  bool stated;                              // a game-data file has a section for this build
  std::vector<ResolvedRow> rows;            // the module's rows, in the table's order
  std::vector<ResolvedLayoutValue> layout;  // the module's layout values, in their order

  // base + the resolved offset of the declaration's row.
  template <offsets::OffsetKind Kind, class Pointer, std::size_t Size>
  Pointer at(const offsets::GameOffset<Kind, Pointer, Size>& declaration) const {
    return reinterpret_cast<Pointer>(base + row(declaration.name).entry.offset);
  }
  // A name that is not one of the module's rows is a fatal failure.
  const ResolvedRow& row(std::string_view name) const;
  offsets::ClientLayout client_layout() const;  // of engine.dll
  offsets::PlayerLayout player_layout() const;  // of server.dll
  // The extent a field of the layout must end within: a client slot or a
  // player entity.
  std::size_t layout_extent() const noexcept;
  std::string_view layout_object() const noexcept;  // "client slot" or "player entity"
  // Whether the field runs past the extent; a value without a field (the
  // client stride) never does.
  bool runs_past_extent(const ResolvedLayoutValue& value) const noexcept;
};

// The layout values of the module's objects, in the order its layout is made.
std::span<const offsets::LayoutValue> layout_values(offsets::GameModule module) noexcept;

ResolvedModule resolve_module(offsets::GameModule module, std::uintptr_t base, const gamedata::BuildIdentity& identity,
                              const GameDataSources& sources);

}  // namespace corvane
