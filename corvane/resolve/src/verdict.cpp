/*
 * Decides whether the rows and layout values resolved for a module fit its code, and words the
 * reason where one does not. judge_module fills a ModuleVerdict with one optional reason per row
 * and per layout value, where an empty one means that it fits. A row that its search did not
 * locate gets its reason from search_text; the others are checked against the code by row_refusal.
 * ModuleVerdict::refusals then pairs reasons and values by index, so it must be given the same
 * module that was judged.
 */
#include "corvane/resolve/verdict.h"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/offsets/checker.h"
#include "corvane/offsets/modules.h"
#include "hooking/trampoline.h"

namespace corvane {
namespace {

// A row without a search had nothing to find, so it counts as located.
bool located(const ResolvedRow& row) { return !row.search || row.search->located(); }

// " from corvane.local.toml": a source is named only for a build that a file
// states, so that the known build's records stay as they always were.
std::string from_text(const ResolvedModule& module, std::string_view provenance) {
  return module.stated ? fmt::format(" {}", provenance) : std::string();
}

// The bytes of one unit of padding at the start of `bytes`: a 00 or CC, or,
// with `nops`, a NOP of one byte (90, with operand-size or segment prefixes)
// or more (0F 1F /0 with its ModRM, SIB and displacement); 0 for anything
// else. A NOP may run past `bytes`.
std::size_t padding_length(std::span<const std::uint8_t> bytes, bool nops) {
  // Reads the first byte without a check, so `bytes` must not be empty; is_padding calls this only
  // while its position is inside the span.
  if (bytes[0] == 0x00 || bytes[0] == 0xcc) return 1;
  if (!nops) return 0;
  // Prefixes are counted into the length: for 66 66 90, `at` stops at 2 and the result is 3.
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] == 0x66 || bytes[at] == 0x2e)) ++at;
  if (at < bytes.size() && bytes[at] == 0x90) return at + 1;
  // The middle three bits of the ModRM byte have to be 0 for the /0 form. The ModRM must lie
  // inside `bytes`, or the answer is 0.
  if (at + 2 >= bytes.size() || bytes[at] != 0x0f || bytes[at + 1] != 0x1f || (bytes[at + 2] & 0x38) != 0) return 0;
  const unsigned mod = bytes[at + 2] >> 6;
  const unsigned rm = bytes[at + 2] & 7u;
  // Opcode and ModRM are three bytes, and the ModRM says what follows. For 0F 1F 84 00 00 00 00
  // 00, the 84 gives mod 2 and rm 4: 3 bytes, plus 1 for the SIB, plus 4 of displacement, make 8.
  std::size_t length = at + 3;
  if (mod != 3 && rm == 4) {
    // The SIB lies past the end and can't be read, so a displacement stays uncounted. The result
    // is already larger than `bytes`, which is enough to end the loop in is_padding.
    if (length >= bytes.size()) return length + 1;
    // With mod 0, a SIB base of 5 stands for a four-byte displacement in place of a base register.
    if (mod == 0 && (bytes[length] & 7u) == 5) length += 4;
    ++length;
  }
  // With mod 0, rm 5 is the RIP-relative form, which has a four-byte displacement as well.
  if (mod == 0 && rm == 5) length += 4;
  if (mod == 1) length += 1;
  if (mod == 2) length += 4;
  return length;
}

// True if units of padding, end to end, reach the end of the span; the last may run beyond it. An
// empty span gives true, so a caller has to check the size itself.
bool is_padding(std::span<const std::uint8_t> bytes, bool nops) {
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = padding_length(bytes.subspan(at), nops);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// The reason of a row that does not fit. An array of slots at a stated
// stride says how large that made it.
std::optional<std::string> row_reason(const ResolvedModule& module, const ResolvedRow& row, const ModuleCode& code) {
  // Comes first because the offset of such a row was not settled by its search. It also means that
  // row.search holds a value, which search_text requires.
  if (!located(row)) return search_text(module, row);
  std::optional<std::string> reason = row_refusal(code, row.entry);
  const ResolvedLayoutValue* stride = module.extent_value();
  if (reason && row.entry.slots != 0 && stride != nullptr && stride->source != compiled_in_source) {
    *reason += fmt::format(": {} slots of {:#x} bytes, the {} from {}", row.entry.slots, stride->resolved,
                           stride->value.name, stride->source);
  }
  return reason;
}

}  // namespace

// A verdict without rows and layout values fits, as all_of is true for an empty range.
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

// Returns the first reason found. Rows that are not code end after code.check; the padding test is
// for code of either sort, and the distance to the next function matters only for a hook target,
// where a patch is written.
std::optional<std::string> row_refusal(const ModuleCode& code, const offsets::OffsetEntry& entry) {
  if (std::optional<std::string> reason = code.check(entry)) return reason;
  if (!offsets::is_code(entry.kind)) return std::nullopt;
  // A listed function may open with a NOP as long as a patch, left there to
  // be patched: only elsewhere is a NOP the filler between functions.
  const std::optional<common::ListedFunction> covering = code.function_covering(entry.offset);
  // The start of a fragment does not count as the start of a function, so NOPs there are still
  // taken for filler. 00 and CC are padding even at a function's start.
  const bool starts_function = covering && covering->begin == entry.offset && !covering->fragment_of;
  const std::span<const std::uint8_t> opening = code.bytes(entry.offset, hooking::patch_size);
  // The size is compared first: a shorter span is not judged, and an empty one would pass
  // is_padding.
  if (opening.size() == hooking::patch_size && is_padding(opening, !starts_function)) {
    return fmt::format("opens with padding ({:02x}), not with code", fmt::join(opening, " "));
  }
  if (entry.kind != offsets::OffsetKind::HookTarget) return std::nullopt;
  // Begins one byte after the entry, since a function that starts at the entry is the target
  // itself. If the patch were 14 bytes long and the entry at 0x1000, the addresses 0x1001 to
  // 0x100d would be looked at.
  for (std::uint64_t at = entry.offset + 1; at < entry.offset + hooking::patch_size; ++at) {
    const std::optional<common::ListedFunction> function = code.function_covering(at);
    // The covering function may have begun earlier, as the target itself does, so only one that
    // begins exactly here is in the way.
    if (function && function->begin == at) {
      return fmt::format("is too close to the listed function {}: its patch would overwrite that function's start",
                         offsets::listed_function_text(*function));
    }
  }
  return std::nullopt;
}

// Adds exactly one element per row and per layout value, also for those that fit, because
// ModuleVerdict::refusals finds the name and offset of a reason by its index.
ModuleVerdict judge_module(const ResolvedModule& module, const ModuleCode& code) {
  ModuleVerdict verdict;
  for (const ResolvedRow& row : module.rows) verdict.rows.push_back(row_reason(module, row, code));

  // A stride a file states that leaves no room for the known build's fields
  // is the file's fault, not theirs: one refusal, naming it.
  const ResolvedLayoutValue* stride = module.extent_value();
  const bool stride_stated = stride != nullptr && stride->source != compiled_in_source;
  std::size_t crowded_end = 0;
  for (const ResolvedLayoutValue& value : module.layout) {
    std::optional<std::string> reason;
    if (module.runs_past_extent(value)) {
      // Compiled-in fields under a stated stride are gathered, not refused one by one. If two of
      // them end at 0x40 and 0x58 and the stride is 0x30, the single refusal names 0x58.
      if (stride_stated && value.source == compiled_in_source) {
        crowded_end = std::max(crowded_end, value.resolved + value.value.size);
      } else {
        reason = fmt::format("runs past the {} of {:#x} bytes", module.layout_object(), module.layout_extent());
      }
    }
    verdict.layout.push_back(std::move(reason));
  }
  // A nonzero end means the loop ran, so front() exists. ModuleVerdict::refusals prints this text
  // after the name of the first layout value, so it reads correctly only while the stride is that
  // value.
  if (crowded_end != 0) {
    verdict.layout.front() = fmt::format("is smaller than the known build's fields of the {}, which end at {:#x}",
                                         module.layout_object(), crowded_end);
  }
  return verdict;
}

namespace {

std::string position_text(const ResolvedRow& row, const SignatureSearch& search) {
  return fmt::format("{}:{}:{}", row.source, search.signature->line, search.signature->column);
}

// What one signature's search gave, as the text of a row of that one.
std::string signature_text(const ResolvedModule& module, const ResolvedRow& row, const SignatureSearch& search) {
  const std::string at = fmt::format("by its signature at {}", position_text(row, search));
  const std::vector<std::uint64_t>& matches = search.matches;
  if (matches.empty()) return fmt::format("not found {}", at);
  if (matches.size() > 1) {
    // A count equal to the bound may be cut short, so the text says "or more" and does not claim
    // an exact number.
    const std::string count = matches.size() == signature_match_bound
                                  ? fmt::format("{} or more times", signature_match_bound)
                                  : fmt::format("{} times", matches.size());
    return fmt::format("found {}, at {:#x}, {}", count, fmt::join(matches, ", "), at);
  }
  if (!search.fault) return fmt::format("found {}", at);
  switch (search.fault->kind) {
    case gamedata::LocateFault::Kind::NotRipRelative:
      return fmt::format("found at {:#x} {}, where the operand is not RIP-relative", matches.front(), at);
    // Leaves the switch for the return below it, which gives this fault's text.
    case gamedata::LocateFault::Kind::OutsideImage: break;
    case gamedata::LocateFault::Kind::NotFunctionStart:
      return fmt::format("found at {:#x} {} points to {:#x}, where no listed function starts", matches.front(), at,
                         search.fault->address);
    case gamedata::LocateFault::Kind::InNoFunction:
      return fmt::format("found at {:#x} {}, which lies in no listed function", matches.front(), at);
  }
  return fmt::format("found at {:#x} {} lies at {:#x}, outside the image of {:#x} bytes", matches.front(), at,
                     search.fault->address, module.identity.image_size);
}

}  // namespace

// The row must have a search, because value() throws without one. With several signatures, an
// ambiguous or faulty one is reported before anything else, then a total miss, then a disagreement
// about the offset; only after these does the text say that the row was found.
std::string search_text(const ResolvedModule& module, const ResolvedRow& row) {
  const std::vector<SignatureSearch>& searches = row.search.value().signatures;
  if (searches.size() == 1) return signature_text(module, row, searches.front());
  std::vector<const SignatureSearch*> found;
  for (const SignatureSearch& search : searches) {
    // No match at all is not reported here, since another signature may still locate the row.
    if (search.matches.size() > 1 || (search.matches.size() == 1 && search.fault)) {
      return signature_text(module, row, search);
    }
    if (search.located()) found.push_back(&search);
  }
  const auto positions = [&row](const auto& which) {
    std::vector<std::string> texts;
    for (const SignatureSearch* search : which) texts.push_back(position_text(row, *search));
    return fmt::format("{}", fmt::join(texts, ", "));
  };
  if (found.empty()) {
    std::vector<const SignatureSearch*> all;
    for (const SignatureSearch& search : searches) all.push_back(&search);
    return fmt::format("not found by its signatures at {}", positions(all));
  }
  // Comparing each with the first is enough: if all equal the first, they equal each other. The
  // text names the first pair that differs.
  for (const SignatureSearch* other : found) {
    if (other->offset != found.front()->offset) {
      return fmt::format("found at {:#x} by its signature at {}, and at {:#x} by its signature at {}",
                         found.front()->offset, position_text(row, *found.front()), other->offset,
                         position_text(row, *other));
    }
  }
  // All located signatures agree here, though some may have matched nothing: with two of three
  // located, the text ends in "(2 of 3 matched)".
  return fmt::format("found by its signature{} at {} ({} of {} matched)", found.size() == 1 ? "" : "s",
                     positions(found), found.size(), searches.size());
}

}  // namespace corvane
