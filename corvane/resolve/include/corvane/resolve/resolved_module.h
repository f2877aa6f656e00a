#pragma once

// A game module's rows of the offset table and the layout its views read,
// resolved for the build that is loaded: each value from the first game-data
// file whose section names that build and states it, else from the
// compiled-in table when its rows fit the build, else by the signature a file
// gives for every build, searched in the module's code. Nothing here logs or
// judges a row: the loaders do (kq5dlls.cpp), and every value passes the same
// checks whatever its source.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/layout.h"
#include "corvane/offsets/offset.h"

namespace corvane {

// A game-data file that was read, and the name its values are credited to.
struct GameDataSource {
  std::string name;  // the file's name, without its folder
  gamedata::GameData data;
};
// In the order their sections take precedence.
using GameDataSources = std::vector<GameDataSource>;

// What a game-data file may state: both modules, their rows and layout values.
gamedata::Schema game_data_schema() noexcept;
// One module's part of it; its name is the module's in files and records,
// "engine.dll" or "server.dll" in every build.
const gamedata::ModuleSchema& module_schema(offsets::GameModule module) noexcept;

inline constexpr std::string_view compiled_in_source = "the compiled-in table";

// A signature matches at most this many times before the search stops
// counting: a row found more than once is refused either way.
inline constexpr std::size_t signature_match_bound = 4;

// The search for one row by its signature.
struct SignatureSearch {
  const gamedata::RowSignature* signature;     // in the data of the row's source
  std::vector<std::uint64_t> matches;          // offsets from the base, at most signature_match_bound
  std::optional<gamedata::LocateFault> fault;  // why the one match gives no row

  bool located() const { return matches.size() == 1 && !fault; }
};

struct ResolvedRow {
  offsets::OffsetEntry entry;  // with its offset, and the client array with its size, as resolved
  std::string_view source;
  // For a row looked for by signature; its offset holds only when located.
  std::optional<SignatureSearch> search;

  // "from corvane.local.toml", "by signature from corvane.gamedata.toml"
  std::string provenance() const;
};

// The one pass over the module's code that the searches took.
struct SignatureScan {
  std::size_t signatures;
  std::uint64_t bytes;
  std::chrono::nanoseconds took;
};

struct ResolvedLayoutValue {
  offsets::LayoutValue value;  // its name and extent, and the known build's value
  std::size_t resolved;
  std::string_view source;
};

struct ResolvedModule {
  offsets::GameModule module;
  std::uintptr_t base;
  gamedata::BuildIdentity identity;
  bool stated;                    // a game-data file has a section for this build, or a signature was searched
  std::vector<ResolvedRow> rows;  // the module's rows, in the table's order
  std::vector<ResolvedLayoutValue> layout;  // the module's layout values, in their order
  std::optional<SignatureScan> scan;        // when any row was looked for by signature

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
  // What the search for a row by signature gave, to follow the row's name:
  // "found by its signature at corvane.gamedata.toml:7:13", or why it gives
  // no offset ("not found by ...", "found 2 times, at 0x10, 0x20, by ...").
  std::string search_text(const ResolvedRow& row) const;
};

// Code of the module: its offset from the base and its bytes as loaded.
struct CodeRegion {
  std::uint64_t rva;
  std::span<const std::uint8_t> bytes;
};

// What the resolver reads of the module itself: the code a signature is
// searched in (its executable sections), and whether a row would pass the
// guard there, which tells whether the compiled-in rows fit the build.
struct ModuleCode {
  std::vector<CodeRegion> regions;
  std::function<bool(const offsets::OffsetEntry&)> fits;
};

// The layout values of the module's objects, in the order its layout is made.
std::span<const offsets::LayoutValue> layout_values(offsets::GameModule module) noexcept;

// For each row, the first of: the first section for the build that gives
// it, as an offset or a signature; the compiled-in table, when every row left
// to it fits; the signature of the first section for every build that gives
// one; the compiled-in table. The signatures are searched in one pass.
ResolvedModule resolve_module(offsets::GameModule module, std::uintptr_t base, const gamedata::BuildIdentity& identity,
                              const GameDataSources& sources, const ModuleCode& code);

}  // namespace corvane
