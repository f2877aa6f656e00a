#pragma once

// A game module's rows of the offset table and the layout its views read,
// resolved for the build that is loaded: each value from the first game-data
// file whose section names that build and states it, else from the
// compiled-in table when its rows fit the build, else by the signature a file
// gives for every build, searched in the module's code. Nothing here logs or
// judges a row (verdict.h does), and every value passes the same checks
// whatever its source.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/listed_function.h"
#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/layout.h"
#include "corvane/offsets/offset.h"
#include "corvane/offsets/table.h"
#include "corvane/resolve/sources.h"

namespace corvane {

// A signature matches at most this many times before the search stops
// counting: a row found more than once is refused either way.
inline constexpr std::size_t signature_match_bound = 4;

// The search for one of a row's signatures.
struct SignatureSearch {
  const gamedata::RowSignature* signature;     // in the data of the row's source
  std::vector<std::uint64_t> matches;          // offsets from the base, at most signature_match_bound
  std::optional<gamedata::LocateFault> fault;  // why the one match gives no row
  std::uint64_t offset = 0;                    // where the one match puts the row, when it gives one

  bool located() const { return matches.size() == 1 && !fault; }
};

// The search for a row by all its signatures, in the order its source gives
// them. The row is taken when no signature matched more than once, none
// matched once and gave no row, and those that gave one agree on it.
struct RowSearch {
  std::vector<SignatureSearch> signatures;

  bool located() const;
  // The row's offset, when located.
  std::uint64_t offset() const;
};

struct ResolvedRow {
  offsets::OffsetEntry entry;  // with its offset, and an array of slots with its size, as resolved
  std::string_view source;
  // For a row looked for by signature; its offset holds only when located.
  std::optional<RowSearch> search;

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

  // The declaration's row, found by its place in the table when compiled.
  template <const auto& Declaration>
  const ResolvedRow& row() const {
    return row_at(Declaration.module, offsets::module_row_index<Declaration>());
  }
  // base + the resolved offset of the declaration's row, typed as declared.
  template <const auto& Declaration>
  typename std::remove_cvref_t<decltype(Declaration)>::Type at() const {
    using Pointer = typename std::remove_cvref_t<decltype(Declaration)>::Type;
    return reinterpret_cast<Pointer>(base + row<Declaration>().entry.offset);
  }
  // A row of another module is a fatal failure.
  const ResolvedRow& row_at(offsets::GameModule of, std::size_t index) const;

  offsets::ClientLayout client_layout() const;  // of engine.dll
  offsets::PlayerLayout player_layout() const;  // of server.dll
  // The extent a field of the layout must end within (a client slot or a
  // player entity), and the value that states it, if a layout value does.
  std::size_t layout_extent() const noexcept;
  const ResolvedLayoutValue* extent_value() const noexcept;
  std::string_view layout_object() const noexcept;  // "client slot" or "player entity"
  // Whether the field runs past the extent; a value without a field (the
  // client stride) never does.
  bool runs_past_extent(const ResolvedLayoutValue& value) const noexcept;
};

// Code of the module: its offset from the base and its bytes as loaded.
struct CodeRegion {
  std::uint64_t rva;
  std::span<const std::uint8_t> bytes;
};

// Why a row does not fit the module, as the reason of its refusal ("is not
// in executable memory"), or nothing when it fits.
using RowCheck = std::function<std::optional<std::string>(const offsets::OffsetEntry&)>;

// What the resolver reads of the module itself: the code a signature is
// searched in (its executable sections), the check a row must pass there,
// which with the verdict's own checks tells whether the compiled-in rows fit
// the build, the functions it lists and its bytes.
struct ModuleCode {
  std::vector<CodeRegion> regions;
  RowCheck check;
  // The listed function whose extent holds an offset, the one starting last
  // if several do (a PE's exception directory); none given, none listed.
  std::function<std::optional<common::ListedFunction>(std::uint64_t offset)> covering = {};
  // The module's readable bytes, for what a signature's operand points at
  // and what a code row starts with; none given, none readable.
  gamedata::ReadBytes read = {};

  std::optional<common::ListedFunction> function_covering(std::uint64_t offset) const {
    return covering ? covering(offset) : std::nullopt;
  }
  std::span<const std::uint8_t> bytes(std::uint64_t offset, std::uint64_t size) const {
    return read ? read(offset, size) : std::span<const std::uint8_t>();
  }
};

// The search for each of `rows` by its signatures, all of them in one pass
// over the module's code, each match located as a row's is (`image_size`
// bounds where a row may lie); with the pass's figures.
std::pair<std::vector<RowSearch>, SignatureScan> search_rows(std::span<const gamedata::RowSignatures* const> rows,
                                                             const ModuleCode& code, std::uint64_t image_size);

// For each row, the first of: the first section for the build that gives
// it, as an offset or a signature; the compiled-in table, when every row left
// to it fits; the signature of the first section for every build that gives
// one; the compiled-in table. The signatures are searched in one pass.
ResolvedModule resolve_module(offsets::GameModule module, std::uintptr_t base, const gamedata::BuildIdentity& identity,
                              const GameDataSources& sources, const ModuleCode& code);

}  // namespace corvane
