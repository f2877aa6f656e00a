#pragma once

// The one judge of a resolved module: each row and layout value against the
// module, and the texts of what does not fit. The plugin logs the refusals
// and refuses the module; hookcheck prints the reasons beside the facts.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/resolve/resolved_module.h"

namespace corvane {

struct ModuleVerdict {
  // Why each row, and each layout value, does not fit, in the module's
  // order; nothing where it fits. A row looked for by signature and not
  // located gives what its search found.
  std::vector<std::optional<std::string>> rows;
  std::vector<std::optional<std::string>> layout;

  bool fits() const;
  // One error text per value that does not fit: "refusing server.dll:
  // SomeRunUsercmdFunc at 0x620000 from corvane.local.toml is not in
  // executable memory". `file` is the module's file name.
  std::vector<std::string> refusals(std::string_view file, const ResolvedModule& module) const;
};

// Why a row does not fit the module: the module's own check, then, for
// code, that it opens with code rather than padding (a run of 00, CC or
// NOPs as long as the patch), and for a hook target, that no listed function
// starts inside the bytes its patch overwrites.
std::optional<std::string> row_refusal(const ModuleCode& code, const offsets::OffsetEntry& entry);

// Every row through row_refusal, where it was located; every layout field
// within its object. Where a stated stride leaves no room for the known
// build's fields, the stride is the one refused, not each field.
ModuleVerdict judge_module(const ResolvedModule& module, const ModuleCode& code);

// What the search for a row by signature gave, to follow the row's name:
// "found by its signature at corvane.gamedata.toml:7:13", or why it gives
// no offset ("not found by ...", "found 2 times, at 0x10, 0x20, by ...").
// A row of several signatures names those that matched ("found by its
// signatures at F:4:17, F:6:17 (2 of 3 matched)"), or why it gives none:
// the first signature that matched more than once or gave no row, two that
// disagree ("found at 0x10 by its signature at F:4:17, and at 0x20 by its
// signature at F:5:17"), or "not found by its signatures at F:4:17, F:5:17".
std::string search_text(const ResolvedModule& module, const ResolvedRow& row);

}  // namespace corvane
