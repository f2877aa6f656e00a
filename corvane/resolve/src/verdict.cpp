#include "corvane/resolve/verdict.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/offsets/modules.h"

namespace corvane {
namespace {

bool located(const ResolvedRow& row) { return !row.search || row.search->located(); }

// " from corvane.local.toml": a source is named only for a build that a file
// states, so that the known build's records stay as they always were.
std::string from_text(const ResolvedModule& module, std::string_view provenance) {
  return module.stated ? fmt::format(" {}", provenance) : std::string();
}

// The reason of a row that does not fit. An array of slots at a stated
// stride says how large that made it.
std::optional<std::string> row_reason(const ResolvedModule& module, const ResolvedRow& row, const RowCheck& check) {
  if (!located(row)) return search_text(module, row);
  std::optional<std::string> reason = check(row.entry);
  const ResolvedLayoutValue* stride = module.extent_value();
  if (reason && row.entry.slots != 0 && stride != nullptr && stride->source != compiled_in_source) {
    *reason += fmt::format(": {} slots of {:#x} bytes, the {} from {}", row.entry.slots, stride->resolved,
                           stride->value.name, stride->source);
  }
  return reason;
}

}  // namespace

bool ModuleVerdict::fits() const {
  const auto none = [](const std::optional<std::string>& reason) { return !reason; };
  return std::all_of(rows.begin(), rows.end(), none) && std::all_of(layout.begin(), layout.end(), none);
}

std::vector<std::string> ModuleVerdict::refusals(std::string_view file, const ResolvedModule& module) const {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i]) continue;
    const ResolvedRow& row = module.rows[i];
    if (!located(row)) {
      texts.push_back(fmt::format("refusing {}: {} {}", file, row.entry.name, *rows[i]));
    } else {
      texts.push_back(fmt::format("refusing {}: {} at {:#x}{} {}", file, row.entry.name, row.entry.offset,
                                  from_text(module, row.provenance()), *rows[i]));
    }
  }
  for (std::size_t i = 0; i < layout.size(); ++i) {
    if (!layout[i]) continue;
    const ResolvedLayoutValue& value = module.layout[i];
    texts.push_back(fmt::format("refusing {}: {} at {:#x}{} {}", file, value.value.name, value.resolved,
                                from_text(module, fmt::format("from {}", value.source)), *layout[i]));
  }
  return texts;
}

ModuleVerdict judge_module(const ResolvedModule& module, const RowCheck& check) {
  ModuleVerdict verdict;
  for (const ResolvedRow& row : module.rows) verdict.rows.push_back(row_reason(module, row, check));

  // A stride a file states that leaves no room for the known build's fields
  // is the file's fault, not theirs: one refusal, naming it.
  const ResolvedLayoutValue* stride = module.extent_value();
  const bool stride_stated = stride != nullptr && stride->source != compiled_in_source;
  std::size_t crowded_end = 0;
  for (const ResolvedLayoutValue& value : module.layout) {
    std::optional<std::string> reason;
    if (module.runs_past_extent(value)) {
      if (stride_stated && value.source == compiled_in_source) {
        crowded_end = std::max(crowded_end, value.resolved + value.value.size);
      } else {
        reason = fmt::format("runs past the {} of {:#x} bytes", module.layout_object(), module.layout_extent());
      }
    }
    verdict.layout.push_back(std::move(reason));
  }
  if (crowded_end != 0) {
    verdict.layout.front() = fmt::format("is smaller than the known build's fields of the {}, which end at {:#x}",
                                         module.layout_object(), crowded_end);
  }
  return verdict;
}

std::string search_text(const ResolvedModule& module, const ResolvedRow& row) {
  const SignatureSearch& search = row.search.value();
  const std::string at =
      fmt::format("by its signature at {}:{}:{}", row.source, search.signature->line, search.signature->column);
  const std::vector<std::uint64_t>& matches = search.matches;
  if (matches.empty()) return fmt::format("not found {}", at);
  if (matches.size() > 1) {
    const std::string count = matches.size() == signature_match_bound
                                  ? fmt::format("{} or more times", signature_match_bound)
                                  : fmt::format("{} times", matches.size());
    return fmt::format("found {}, at {:#x}, {}", count, fmt::join(matches, ", "), at);
  }
  if (!search.fault) return fmt::format("found {}", at);
  if (search.fault->kind == gamedata::LocateFault::Kind::NotRipRelative) {
    return fmt::format("found at {:#x} {}, where the operand is not RIP-relative", matches.front(), at);
  }
  return fmt::format("found at {:#x} {} lies at {:#x}, outside the image of {:#x} bytes", matches.front(), at,
                     search.fault->address, module.identity.image_size);
}

}  // namespace corvane
