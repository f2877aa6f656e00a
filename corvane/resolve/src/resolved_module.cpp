#include "corvane/resolve/resolved_module.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "corvane/offsets/modules.h"
#include "corvane/offsets/table.h"
#include "corvane/resolve/schema.h"
#include "corvane/resolve/verdict.h"
#include "signature/scanner.h"
#include "velloc/fatal.h"

namespace corvane {
namespace {

using offsets::GameModule;
using offsets::LayoutValue;

// Sections of the files, each with its file's name, in the order the files
// take precedence.
using SourcedSections = std::vector<std::pair<std::string_view, const gamedata::Section*>>;

}  // namespace

const ResolvedRow& ResolvedModule::row_at(GameModule of, std::size_t index) const {
  if (of != module || index >= rows.size()) {
    velloc::fail(
        fmt::format("{} has no row {} of {}", offsets::facts_of(module).name, index, offsets::facts_of(of).name));
  }
  return rows[index];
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

const ResolvedLayoutValue* ResolvedModule::extent_value() const noexcept {
  return offsets::facts_of(module).layout.fixed_extent == 0 && !layout.empty() ? &layout.front() : nullptr;
}

std::size_t ResolvedModule::layout_extent() const noexcept {
  if (const ResolvedLayoutValue* stride = extent_value()) return stride->resolved;
  return offsets::facts_of(module).layout.fixed_extent;
}

std::string_view ResolvedModule::layout_object() const noexcept { return offsets::facts_of(module).layout.object; }

// A field may end exactly at the extent: a 16-byte player.clan_tag at 0xFFF0 ends at 0x10000 and
// fits, at 0xFFF1 it runs past.
bool ResolvedModule::runs_past_extent(const ResolvedLayoutValue& value) const noexcept {
  return value.value.size != 0 && value.resolved + value.value.size > layout_extent();
}

bool RowSearch::located() const {
  const SignatureSearch* first = nullptr;
  for (const SignatureSearch& search : signatures) {
    if (search.matches.size() > 1 || (search.matches.size() == 1 && search.fault)) return false;
    if (!search.located()) continue;
    if (first != nullptr && search.offset != first->offset) return false;
    if (first == nullptr) first = &search;
  }
  return first != nullptr;
}

std::uint64_t RowSearch::offset() const {
  for (const SignatureSearch& search : signatures) {
    if (search.located()) return search.offset;
  }
  return 0;
}

std::string ResolvedRow::provenance() const { return fmt::format("{}from {}", search ? "by signature " : "", source); }

namespace {

// A row waiting for its search, with where it stands in the module's rows.
struct PendingSearch {
  std::size_t row;
  const gamedata::RowSignatures* signatures;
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

// Where the one match of a signature puts the row: through its step, then,
// for a target, only at a listed function's start, and for the containing
// function, at that function's start.
void locate(SignatureSearch& search, const std::uint8_t* match, const ModuleCode& code, std::uint64_t image_size) {
  const gamedata::RowSignature& signature = *search.signature;
  const auto located = signature.locate({match, signature.pattern.size()}, search.matches.front(), image_size);
  if (!located) {
    search.fault = located.error();
    return;
  }
  const auto covering = code.function_covering(*located);
  if (signature.containing) {
    if (!covering) {
      search.fault = {gamedata::LocateFault::Kind::InNoFunction, static_cast<std::int64_t>(*located)};
      return;
    }
    search.offset = covering->fragment_of.value_or(covering->begin);
    return;
  }
  if (signature.target && (!covering || covering->begin != *located || covering->fragment_of)) {
    search.fault = {gamedata::LocateFault::Kind::NotFunctionStart, static_cast<std::int64_t>(*located)};
    return;
  }
  search.offset = *located;
}

// Each pending row takes the search for its signatures, and its offset
// where they agree.
SignatureScan run_searches(ResolvedModule& module, const std::vector<PendingSearch>& pending, const ModuleCode& code) {
  std::vector<const gamedata::RowSignatures*> rows;
  for (const PendingSearch& search : pending) rows.push_back(search.signatures);
  auto [searches, scan] = search_rows(rows, code, module.identity.image_size);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    ResolvedRow& row = module.rows[pending[i].row];
    row.search = std::move(searches[i]);
    if (row.search->located()) row.entry.offset = row.search->offset();
  }
  return scan;
}

}  // namespace

std::pair<std::vector<RowSearch>, SignatureScan> search_rows(std::span<const gamedata::RowSignatures* const> rows,
                                                             const ModuleCode& code, std::uint64_t image_size) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<signature::Signature> patterns;
  std::vector<signature::Condition> conditions;
  for (const gamedata::RowSignatures* signatures : rows) {
    for (const gamedata::RowSignature& signature : *signatures) {
      patterns.push_back(signature.pattern);
      conditions.emplace_back();
      if (!signature.string) continue;
      conditions.back() = [&signature, &code](const std::uint8_t* match) {
        return signature.string_holds({match, signature.pattern.size()}, rva_of(code.regions, match), code.read);
      };
    }
  }
  std::vector<signature::Region> regions;
  std::uint64_t bytes = 0;
  for (const CodeRegion& region : code.regions) {
    regions.push_back(region.bytes);
    bytes += region.bytes.size();
  }
  const std::vector<signature::Matches> found =
      signature::Scanner(patterns, signature_match_bound, std::move(conditions)).scan(regions);
  std::vector<RowSearch> searches;
  std::size_t next = 0;
  for (const gamedata::RowSignatures* signatures : rows) {
    RowSearch& search = searches.emplace_back();
    for (const gamedata::RowSignature& signature : *signatures) {
      const signature::Matches& matches = found[next++];
      SignatureSearch& one = search.signatures.emplace_back(SignatureSearch{&signature, {}, std::nullopt});
      for (const std::uint8_t* match : matches) one.matches.push_back(rva_of(code.regions, match));
      if (one.matches.size() == 1) locate(one, matches.front(), code, image_size);
    }
  }
  const auto took = std::chrono::steady_clock::now() - started;
  return {std::move(searches), {patterns.size(), bytes, std::chrono::duration_cast<std::chrono::nanoseconds>(took)}};
}

ResolvedModule resolve_module(GameModule module, std::uintptr_t base, const gamedata::BuildIdentity& identity,
                              const GameDataSources& sources, const ModuleCode& code) {
  const gamedata::ModuleSchema& schema = module_schema(module);
  SourcedSections sections;  // for this build
  SourcedSections any_build;
  for (const GameDataSource& source : sources) {
    if (const gamedata::Section* section = source.data.section_for(schema.name, identity)) {
      sections.emplace_back(source.name, section);
    }
    if (const gamedata::Section* section = source.data.any_build_section(schema.name)) {
      any_build.emplace_back(source.name, section);
    }
  }
  ResolvedModule resolved{module, base, identity, !sections.empty(), {}, {}, std::nullopt};
  const std::span<const LayoutValue> values = offsets::facts_of(module).layout.values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    ResolvedLayoutValue value{values[i], values[i].known, compiled_in_source};
    for (const auto& [source, section] : sections) {
      if (!section->layout[i]) continue;
      std::tie(value.resolved, value.source) = std::pair{*section->layout[i], source};
      break;
    }
    resolved.layout.push_back(value);
  }

  // A section's row i is the module's row i: the schema lists them in the
  // table's order.
  std::vector<PendingSearch> pending;
  std::vector<std::size_t> compiled_in;
  for (const offsets::OffsetEntry& entry : offsets::offset_table) {
    if (entry.module != module) continue;
    const std::size_t index = resolved.rows.size();
    ResolvedRow row{entry, compiled_in_source, std::nullopt};
    // An array of slots spans them at the stride resolved.
    if (entry.slots != 0) row.entry.size = entry.slots * resolved.layout_extent();
    const auto stating = std::find_if(sections.begin(), sections.end(),
                                      [&](const auto& section) { return section.second->rows[index].has_value(); });
    if (stating == sections.end()) {
      compiled_in.push_back(index);
    } else if (const std::uint32_t* offset = stating->second->offset(index)) {
      std::tie(row.entry.offset, row.source) = std::pair{*offset, stating->first};
    } else {
      row.source = stating->first;
      pending.push_back({index, stating->second->signatures(index)});
    }
    resolved.rows.push_back(row);
  }

  // The compiled-in rows serve as a whole or not at all: where one no longer
  // fits the build, the others may have moved too without the guard seeing it.
  const bool compiled_in_fits = std::all_of(compiled_in.begin(), compiled_in.end(), [&](std::size_t index) {
    return !row_refusal(code, resolved.rows[index].entry);
  });
  if (!compiled_in_fits) {
    for (const std::size_t index : compiled_in) {
      for (const auto& [source, section] : any_build) {
        if (const gamedata::RowSignatures* signatures = section->signatures(index)) {
          resolved.rows[index].source = source;
          pending.push_back({index, signatures});
          break;
        }
      }
    }
  }
  if (!pending.empty()) {
    resolved.scan = run_searches(resolved, pending, code);
    resolved.stated = true;
  }
  return resolved;
}

}  // namespace corvane
