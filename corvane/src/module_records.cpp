/*
 * Turns the outcome of resolving a module into log records. Small helpers build the text for row
 * sources, search counts and layout values, and log_resolved_module decides which of them to log
 * from two facts: whether a file states the build, and whether the verdict fits. It only reads its
 * arguments, so the module has to be resolved and judged before the call.
 */
#include "module_records.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kq5dlls.h"

namespace corvane {
namespace {

// "4 rows from corvane.local.toml, 5 by signature from corvane.gamedata.toml":
// the sources in the order they take precedence, each that gave a row.
std::string sources_text(const ResolvedModule& module, const GameDataSources& sources) {
  // Each source can give rows in two ways, so it adds two texts, and the compiled-in table comes
  // last. They must match ResolvedRow::provenance() exactly, as rows are counted by comparing
  // these strings.
  std::vector<std::string> provenances;
  for (const GameDataSource& source : sources) {
    provenances.push_back(fmt::format("from {}", source.name));
    provenances.push_back(fmt::format("by signature from {}", source.name));
  }
  provenances.push_back(fmt::format("from {}", compiled_in_source));
  std::string text;
  for (const std::string& provenance : provenances) {
    const auto rows = std::count_if(module.rows.begin(), module.rows.end(),
                                    [&](const ResolvedRow& row) { return row.provenance() == provenance; });
    if (rows == 0) continue;
    // The noun appears only in the first part printed, singular for a count of one: "1 row from a,
    // 3 by signature from b".
    const std::string_view noun = !text.empty() ? "" : rows == 1 ? " row" : " rows";
    text += fmt::format("{}{}{} {}", text.empty() ? "" : ", ", rows, noun, provenance);
  }
  return text;
}

// "; 5 signatures searched: 5 found once, 0 not found, 0 found more than
// once; 0x2000 bytes of code in 0.031 ms", for a module whose rows were
// looked for by signature.
std::string scan_text(const ResolvedModule& module) {
  if (!module.scan) return {};
  std::size_t once = 0;
  std::size_t none = 0;
  for (const ResolvedRow& row : module.rows) {
    // Rows that were not searched for carry no signatures to count.
    if (!row.search) continue;
    for (const SignatureSearch& search : row.search->signatures) {
      once += search.matches.size() == 1 ? 1u : 0u;
      none += search.matches.empty() ? 1u : 0u;
    }
  }
  const std::size_t searched = module.scan->signatures;
  const double milliseconds = std::chrono::duration<double, std::milli>(module.scan->took).count();
  // The third count is what remains: with 5 searched, 3 found once and 1 not found, 1 was found
  // more than once. This relies on the scan's total covering the same signatures as the rows.
  return fmt::format(
      "; {} signature{} searched: {} found once, {} not found, {} found more than once; {:#x} bytes of "
      "code in {:.3f} ms",
      searched, searched == 1 ? "" : "s", once, none, searched - once - none, module.scan->bytes, milliseconds);
}

// The layout values that no file states for a build that a file states.
std::string unstated_layout(const ResolvedModule& module) {
  std::string names;
  for (const ResolvedLayoutValue& value : module.layout) {
    if (value.source == compiled_in_source) names += fmt::format("{}{}", names.empty() ? "" : ", ", value.value.name);
  }
  return names;
}

}  // namespace

void log_resolved_module(std::string_view file, const ResolvedModule& module, const GameDataSources& sources,
                         const LoadedModuleFacts& facts, const ModuleVerdict& verdict) {
  const std::string identity = fmt::format("{} {}", file, gamedata::identity_text(module.identity));
  if (module.stated) {
    VELLOC_INFO(kq5dlls_site, "{}: {}{}", identity, sources_text(module, sources), scan_text(module));
    for (const ResolvedRow& row : module.rows) {
      // A row that was searched for but not located has no found address to report.
      if (!row.search || !row.search->located()) continue;
      VELLOC_INFO(kq5dlls_site, "{}: {} {}: offset {:#x}, address {:#x}", file, row.entry.name,
                  search_text(module, row), row.entry.offset, module.base + row.entry.offset);
    }
    if (const std::string unstated = unstated_layout(module); !unstated.empty()) {
      VELLOC_WARN(kq5dlls_site, "{}: no game-data file states {} for this build; the known build's values are used",
                  identity, unstated);
    }
  } else if (!verdict.fits()) {
    // The identity is logged here only for a misfit, because the branch above has already named a
    // stated build.
    VELLOC_INFO(kq5dlls_site, "{}", identity);
  }
  // Everything below explains a refusal. The listing warning comes before the errors, since an
  // unusable listing may be what lies behind them.
  if (verdict.fits()) return;
  if (!facts.listing_usable()) {
    VELLOC_WARN(kq5dlls_site, "the functions {} lists cannot be used: {}", file, facts.listing_error());
  }
  for (const std::string& refusal : verdict.refusals(file, module)) VELLOC_ERROR(kq5dlls_site, "{}", refusal);
}

}  // namespace corvane
