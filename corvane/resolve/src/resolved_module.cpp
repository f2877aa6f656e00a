/*
 * Fills one ResolvedModule in a fixed order: layout values, then rows, then signature searches.
 * The order matters, because the client array's size is computed from the stride just resolved,
 * and the searches write into rows already in place, by index. resolve_module gathers the sections
 * that apply, picks a source for each row and queues the rows that need a search; run_searches
 * then fills in an offset or the reason there is none. The member functions read the finished
 * result back by name or position. The name lists at the top are cut from the offset table at
 * compile time, so the schema for parsing files follows the table.
 */
#include "corvane/resolve/resolved_module.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/table.h"
#include "signature/scanner.h"
#include "velloc/fatal.h"

namespace corvane {
namespace {

using offsets::GameModule;
using offsets::LayoutValue;

// Every row of the module, or only its objects.
constexpr bool counts(const offsets::OffsetEntry& row, GameModule module, bool objects_only) {
  // Functions and hook targets drop out when objects_only is set, which leaves the server module
  // with no rows at all.
  return row.module == module && (!objects_only || row.kind == offsets::OffsetKind::Data);
}

// Must stay a constant expression, since the result is the length of the array row_names returns:
// 4 for all server rows, 0 for the server's objects.
constexpr std::size_t row_count(GameModule module, bool objects_only) {
  return static_cast<std::size_t>(std::count_if(std::begin(offsets::offset_table), std::end(offsets::offset_table),
                                                [=](const auto& row) { return counts(row, module, objects_only); }));
}

// Goes over the table twice: row_count sizes the array, then the loop fills it. Both ask counts,
// so next ends exactly at the size and no slot is left as an empty name.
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

// Sections of the files, each with its file's name, in the order the files
// take precedence.
using SourcedSections = std::vector<std::pair<std::string_view, const gamedata::Section*>>;

// The first section whose read gives a value wins, and the later ones are not asked. The optional
// is tested and not the number, so a stated 0 counts as a value.
template <class Read>
std::optional<std::pair<std::uint32_t, std::string_view>> first_stated(const SourcedSections& sections, Read&& read) {
  for (const auto& [source, section] : sections) {
    if (const std::optional<std::uint32_t> value = read(*section)) return std::pair{*value, source};
  }
  return std::nullopt;
}

}  // namespace

gamedata::Schema game_data_schema() noexcept { return schema; }

// Relies on the order of the schema array: engine at 0, server at 1.
const gamedata::ModuleSchema& module_schema(GameModule module) noexcept {
  return schema[module == GameModule::Engine ? 0 : 1];
}

std::span<const LayoutValue> layout_values(GameModule module) noexcept {
  if (module == GameModule::Engine) return offsets::client_layout_values;
  return offsets::player_layout_values;
}

// The reference points into rows, so it holds only while that vector lives and is not changed.
const ResolvedRow& ResolvedModule::row(std::string_view name) const {
  const auto found =
      std::find_if(rows.begin(), rows.end(), [name](const ResolvedRow& row) { return row.entry.name == name; });
  if (found == rows.end()) velloc::fail(fmt::format("{} has no row {}", module_schema(module).name, name));
  return *found;
}

// Position alone carries the meaning: layout follows client_layout_values, so index 0 is the
// stride and index 5 the fake_player offset. On a server module, with its three values, at(3)
// throws.
offsets::ClientLayout ResolvedModule::client_layout() const {
  std::array<std::size_t, offsets::client_layout_values.size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = layout.at(i).resolved;
  return offsets::client_layout_from(values);
}

// The caller must have picked the right module: an engine module's first three values would fill
// these places without an error.
offsets::PlayerLayout ResolvedModule::player_layout() const {
  std::array<std::size_t, offsets::player_layout_values.size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = layout.at(i).resolved;
  return offsets::player_layout_from(values);
}

// For the engine this reads the first layout value, so it may be called only once the layout is
// filled.
std::size_t ResolvedModule::layout_extent() const noexcept {
  if (module == GameModule::Engine) return layout.front().resolved;  // the client stride
  return offsets::player_extent;
}

std::string_view ResolvedModule::layout_object() const noexcept {
  return module == GameModule::Engine ? "client slot" : "player entity";
}

// A field may end exactly at the extent: a 16-byte player.clan_tag at 0xFFF0 ends at 0x10000 and
// fits, at 0xFFF1 it runs past.
bool ResolvedModule::runs_past_extent(const ResolvedLayoutValue& value) const noexcept {
  return value.value.size != 0 && value.resolved + value.value.size > layout_extent();
}

std::string ResolvedRow::provenance() const { return fmt::format("{}from {}", search ? "by signature " : "", source); }

// The row must have been searched, as value() throws otherwise. The cases are taken in order,
// none, several, then one, so the fault is looked at only for a single match.
std::string ResolvedModule::search_text(const ResolvedRow& row) const {
  const SignatureSearch& search = row.search.value();
  const std::string at =
      fmt::format("by its signature at {}:{}:{}", row.source, search.signature->line, search.signature->column);
  const std::vector<std::uint64_t>& matches = search.matches;
  if (matches.empty()) return fmt::format("not found {}", at);
  if (matches.size() > 1) {
    // At the bound the count is only a minimum: three matches read "3 times", four read "4 or more
    // times".
    const std::string count = matches.size() == signature_match_bound
                                  ? fmt::format("{} or more times", signature_match_bound)
                                  : fmt::format("{} times", matches.size());
    return fmt::format("found {}, at {:#x}, {}", count, fmt::join(matches, ", "), at);
  }
  if (!search.fault) return fmt::format("found {}", at);
  if (search.fault->kind == gamedata::LocateFault::Kind::not_rip_relative) {
    return fmt::format("found at {:#x} {}, where the operand is not RIP-relative", matches.front(), at);
  }
  return fmt::format("found at {:#x} {} lies at {:#x}, outside the image of {:#x} bytes", matches.front(), at,
                     search.fault->address, identity.image_size);
}

namespace {

// A row waiting for its search, with where it stands in the module's rows.
struct PendingSearch {
  // An index and not a pointer, because searches are queued while rows is still growing and may
  // move its elements.
  std::size_t row;
  const gamedata::RowSignature* signature;
};

// The offset of a match from the base, from the region it lies in.
std::uint64_t rva_of(std::span<const CodeRegion> regions, const std::uint8_t* match) {
  // Matches come back as pointers, and regions need not be adjacent, so the owning region gives
  // the base: a match 0x30 bytes into a region at 0x8000 lies at 0x8030.
  for (const CodeRegion& region : regions) {
    if (match >= region.bytes.data() && match < region.bytes.data() + region.bytes.size()) {
      return region.rva + static_cast<std::uint64_t>(match - region.bytes.data());
    }
  }
  velloc::fail("a signature matched outside the code it was searched in");
}

// Every search in one pass; each row found once and located takes its offset.
SignatureScan run_searches(ResolvedModule& module, const std::vector<PendingSearch>& pending,
                           std::span<const CodeRegion> code) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<signature::Signature> patterns;
  for (const PendingSearch& search : pending) patterns.push_back(search.signature->pattern);
  std::vector<signature::Region> regions;
  std::uint64_t bytes = 0;
  for (const CodeRegion& region : code) {
    regions.push_back(region.bytes);
    bytes += region.bytes.size();
  }
  const std::vector<signature::Matches> found = signature::Scanner(patterns, signature_match_bound).scan(regions);
  // found follows the order of patterns, which follows pending, so one index serves both. The
  // matches point into the code's bytes, which must still be there.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    ResolvedRow& row = module.rows[pending[i].row];
    // Set before the outcome is judged, so that a failed search keeps its matches for search_text.
    SignatureSearch& search = row.search.emplace(SignatureSearch{pending[i].signature, {}, std::nullopt});
    for (const std::uint8_t* match : found[i]) search.matches.push_back(rva_of(code, match));
    // With no match or several, the row keeps the table's offset under the file's name as source;
    // only located() tells that the offset does not hold.
    if (search.matches.size() != 1) continue;
    // The match is only the starting point: with a match offset of 4, a match at 0x1040 gives the
    // row 0x1044.
    const auto located = search.signature->locate({found[i].front(), search.signature->pattern.size()},
                                                  search.matches.front(), module.identity.image_size);
    if (located) {
      row.entry.offset = *located;
    } else {
      search.fault = located.error();
    }
  }
  const auto took = std::chrono::steady_clock::now() - started;
  return {pending.size(), bytes, std::chrono::duration_cast<std::chrono::nanoseconds>(took)};
}

}  // namespace

ResolvedModule resolve_module(GameModule module, std::uintptr_t base, const gamedata::BuildIdentity& identity,
                              const GameDataSources& sources, const ModuleCode& code) {
  // One file can add to both lists. Files are visited in order, so a place in either list is its
  // precedence.
  SourcedSections sections;  // for this build
  SourcedSections any_build;
  for (const GameDataSource& source : sources) {
    if (const gamedata::Section* section = source.data.section_for(module_schema(module).name, identity)) {
      sections.emplace_back(source.name, section);
    }
    if (const gamedata::Section* section = source.data.any_build_section(module_schema(module).name)) {
      any_build.emplace_back(source.name, section);
    }
  }
  ResolvedModule resolved{module, base, identity, !sections.empty(), {}, {}, std::nullopt};
  for (const LayoutValue& value : layout_values(module)) {
    ResolvedLayoutValue layout_value{value, value.known, compiled_in_source};
    // Only sections for this build are asked. A layout value has no signature to fall back on, so
    // one they leave out stays at the known build's value.
    if (const auto stated =
            first_stated(sections, [&](const auto& section) { return section.layout_value(value.name); })) {
      std::tie(layout_value.resolved, layout_value.source) = *stated;
    }
    resolved.layout.push_back(layout_value);
  }

  std::vector<PendingSearch> pending;
  std::vector<std::size_t> compiled_in;
  for (const offsets::OffsetEntry& entry : offsets::offset_table) {
    if (entry.module != module) continue;
    ResolvedRow row{entry, compiled_in_source, std::nullopt};
    // The client array spans its slots at the stride resolved.
    if (entry.name == offsets::engine::client_array.name) {
      // Row names are unique and this one is the engine's, so layout_extent is the client stride
      // here.
      row.entry.size = offsets::engine::client_count * resolved.layout_extent();
    }
    // An offset and a signature weigh the same when the section is picked: a signature in the
    // first file beats an offset in the second. Within one section the offset is taken first.
    const auto stating = std::find_if(sections.begin(), sections.end(), [&](const auto& section) {
      return section.second->row(entry.name) || section.second->row_signature(entry.name);
    });
    if (stating == sections.end()) {
      // The row is pushed at the end of the loop body, so the current size is its index.
      compiled_in.push_back(resolved.rows.size());
    } else if (const auto offset = stating->second->row(entry.name)) {
      std::tie(row.entry.offset, row.source) = std::pair{*offset, stating->first};
    } else {
      row.source = stating->first;
      pending.push_back({resolved.rows.size(), stating->second->row_signature(entry.name)});
    }
    resolved.rows.push_back(row);
  }

  // The compiled-in rows serve as a whole or not at all: where one no longer
  // fits the build, the others may have moved too without the guard seeing it.
  const bool compiled_in_fits = std::all_of(compiled_in.begin(), compiled_in.end(),
                                            [&](std::size_t index) { return code.fits(resolved.rows[index].entry); });
  // With no row left to the table, all_of holds and this is skipped. A row that no file has a
  // signature for keeps its compiled-in offset and source.
  if (!compiled_in_fits) {
    for (const std::size_t index : compiled_in) {
      ResolvedRow& row = resolved.rows[index];
      // The first file with a signature settles it: if that one is not found in the code, the
      // later files' signatures are not tried.
      for (const auto& [source, section] : any_build) {
        if (const gamedata::RowSignature* signature = section->row_signature(row.entry.name)) {
          row.source = source;
          pending.push_back({index, signature});
          break;
        }
      }
    }
  }
  if (!pending.empty()) {
    // Runs only after the last row is pushed. Searches from this build's sections and from those
    // for every build share the list, so the code is read once.
    resolved.scan = run_searches(resolved, pending, code.regions);
    resolved.stated = true;
  }
  return resolved;
}

}  // namespace corvane
