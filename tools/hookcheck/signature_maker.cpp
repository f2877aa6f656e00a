#include "signature_maker.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "common/listed_function.h"
#include "hooking/decoder.h"
#include "signature/pattern.h"
#include "signature/scanner.h"

namespace hookcheck {
namespace {

using corvane::gamedata::RipStep;
using corvane::offsets::OffsetEntry;
using corvane::offsets::OffsetKind;

// The code from one instruction on, as far as a signature from there may
// reach, with the bytes a rebuild changes marked.
struct Site {
  std::uint64_t rva = 0;
  std::vector<std::uint8_t> bytes;
  std::vector<bool> fixed;
  std::vector<std::size_t> ends;  // where each whole instruction ends, from the site
  std::optional<RipStep> rip;
  std::string reach;  // what ends the signature's growth, for a message
};

void wildcard(Site& site, std::size_t from, std::size_t count) {
  std::fill_n(site.fixed.begin() + static_cast<std::ptrdiff_t>(from), count, false);
}

// The bytes of [from, from + length) that a base relocation rewrites.
void wildcard_relocated(const binfile::BinaryImage& image, Site& site, std::size_t from, std::size_t length) {
  const std::uint64_t begin = site.rva + from;
  const std::uint64_t end = begin + length;
  // A relocation rewrites at most 8 bytes, so one that starts more than 7
  // bytes before the instruction ends before it.
  auto relocation =
      std::ranges::lower_bound(image.relocations, begin >= 7 ? begin - 7 : 0, {}, &binfile::Relocation::rva);
  for (; relocation != image.relocations.end() && relocation->rva < end; ++relocation) {
    const std::uint64_t first = std::max(relocation->rva, begin);
    const std::uint64_t last = std::min(relocation->rva + relocation->size, end);
    if (first < last) wildcard(site, first - site.rva, last - first);
  }
}

// `function_end` is where the listed function that holds the site ends;
// without it, the function ends after its first instruction that does not
// fall through.
Site read_site(const binfile::BinaryImage& image, std::uint64_t rva, std::optional<std::uint64_t> function_end) {
  Site site;
  site.rva = rva;
  std::span<const std::uint8_t> code = image.code_at(rva);
  site.reach = code.size() < max_signature_bytes ? "the end of its section"
                                                 : fmt::format("the bound of {} bytes", max_signature_bytes);
  code = code.first(std::min<std::size_t>(code.size(), max_signature_bytes));
  if (function_end && *function_end - rva <= code.size()) {
    code = code.first(*function_end - rva);
    site.reach = fmt::format("the end of its function at {:#x}", *function_end);
  }
  site.bytes.assign(code.begin(), code.end());
  site.fixed.assign(code.size(), true);
  for (std::size_t covered = 0; covered < code.size();) {
    const auto decoded = hooking::decode(code.subspan(covered), static_cast<std::uintptr_t>(rva + covered));
    if (!decoded) {
      // An instruction cut off by the limit leaves the limit's reason.
      if (decoded.error() == hooking::DecodeError::Invalid) {
        site.reach = fmt::format("bytes at {:#x} that do not decode", rva + covered);
      }
      break;
    }
    const hooking::Instruction& instruction = *decoded;
    if (instruction.rip_displacement_offset) wildcard(site, covered + *instruction.rip_displacement_offset, 4);
    if (instruction.branch != hooking::BranchKind::None && instruction.branch_displacement_size > 1) {
      wildcard(site, covered + instruction.branch_displacement_offset, instruction.branch_displacement_size);
    }
    wildcard_relocated(image, site, covered, instruction.length);
    covered += instruction.length;
    site.ends.push_back(covered);
    if (!function_end && instruction.ends_flow) {
      site.reach = fmt::format("its first instruction that does not fall through (at {:#x})",
                               rva + covered - instruction.length);
      break;
    }
  }
  return site;
}

// A listed function's instruction whose RIP-relative operand references an
// object.
struct Reference {
  std::uint64_t rva;
  std::uint64_t function_end;
  RipStep rip;
};

// For each of `objects`, the instructions that reference it, in address
// order: each listed function decoded from its start to its end, or to the
// first bytes that do not decode.
std::map<std::uint64_t, std::vector<Reference>> references_to(const binfile::BinaryImage& image,
                                                              const std::vector<std::uint64_t>& objects) {
  std::map<std::uint64_t, std::vector<Reference>> references;
  for (const std::uint64_t object : objects) references[object];
  if (objects.empty()) return references;
  for (const common::ListedFunction& function : image.functions) {
    const std::span<const std::uint8_t> code = image.code_of(function);
    for (std::size_t covered = 0; covered < code.size();) {
      const std::uint64_t rva = function.begin + covered;
      const auto decoded = hooking::decode(code.subspan(covered), static_cast<std::uintptr_t>(rva));
      if (!decoded) break;
      covered += decoded->length;
      if (!decoded->rip_displacement_offset) continue;
      std::int32_t displacement = 0;
      std::memcpy(&displacement, code.data() + covered - decoded->length + *decoded->rip_displacement_offset,
                  sizeof displacement);
      const std::uint64_t target = function.begin + covered + static_cast<std::uint64_t>(std::int64_t{displacement});
      if (const auto found = references.find(target); found != references.end()) {
        found->second.push_back({rva, function.end, RipStep{*decoded->rip_displacement_offset, decoded->length}});
      }
    }
  }
  return references;
}

// The signatures a site offers, shortest first: whole instructions from
// min_signature_bytes on, or all of them when they end sooner.
std::vector<signature::Signature> candidates(const Site& site) {
  std::vector<signature::Signature> made;
  for (std::size_t k = 0; k < site.ends.size(); ++k) {
    const std::size_t length = site.ends[k];
    if (length < min_signature_bytes && k + 1 < site.ends.size()) continue;
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      if (i != 0) text += ' ';
      text += site.fixed[i] ? fmt::format("{:02X}", site.bytes[i]) : "??";
    }
    // Wildcards only: not a signature.
    if (auto parsed = signature::parse_signature(text)) made.push_back(std::move(*parsed));
  }
  return made;
}

std::string code_failure(const Site& site) {
  if (site.ends.empty()) return "the code there does not decode as x86-64";
  return fmt::format("every signature from there matches more than once, up to {} bytes, where {} ends it",
                     site.ends.back(), site.reach);
}

std::string data_failure(const std::vector<Reference>& references) {
  if (references.empty()) return "no instruction of a listed function references it through a RIP-relative operand";
  return fmt::format(
      "no signature from any of the {} instructions of listed functions that reference it (the first "
      "at {:#x}) matches only once",
      references.size(), references.front().rva);
}

}  // namespace

std::string MadeSignature::text() const { return signature::format_signature(signature.pattern); }

std::vector<common::Expected<MadeSignature, NoSignature>> make_signatures(const binfile::BinaryImage& image,
                                                                          std::span<const OffsetEntry> rows) {
  std::vector<signature::Region> regions;
  for (const binfile::SectionBytes& section : image.code_sections()) regions.push_back(section.bytes);
  std::vector<std::uint64_t> objects;
  for (const OffsetEntry& row : rows) {
    if (row.kind == OffsetKind::Data) objects.push_back(row.offset);
  }
  const std::map<std::uint64_t, std::vector<Reference>> references = references_to(image, objects);

  // Round by round, each row without a signature yet offers its next site:
  // a code row its one, a data row its next reference. One scan a round.
  std::vector<std::optional<common::Expected<MadeSignature, NoSignature>>> made(rows.size());
  for (std::size_t round = 0;; ++round) {
    std::vector<std::pair<std::size_t, Site>> sites;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (made[i]) continue;
      const OffsetEntry& row = rows[i];
      if (row.kind != OffsetKind::Data) {
        if (round == 0) {
          const auto covering = common::function_covering(image.listed, row.offset);
          const bool listed_start = covering && covering->begin == row.offset && !covering->fragment_of;
          sites.emplace_back(i, read_site(image, row.offset,
                                          listed_start ? std::optional<std::uint64_t>(covering->end) : std::nullopt));
        }
        continue;
      }
      const std::vector<Reference>& found = references.at(row.offset);
      if (round < found.size()) {
        Site site = read_site(image, found[round].rva, found[round].function_end);
        site.rip = found[round].rip;
        sites.emplace_back(i, std::move(site));
      } else {
        made[i] = common::Unexpected{data_failure(found)};
      }
    }
    if (sites.empty()) break;

    std::vector<signature::Signature> signatures;
    std::vector<std::size_t> first;  // each site's first signature
    for (const auto& [row, site] : sites) {
      first.push_back(signatures.size());
      for (signature::Signature& candidate : candidates(site)) signatures.push_back(std::move(candidate));
    }
    first.push_back(signatures.size());
    const std::vector<signature::Matches> matches = signature::Scanner(signatures, 2).scan(regions);
    for (std::size_t s = 0; s < sites.size(); ++s) {
      const auto& [row, site] = sites[s];
      for (std::size_t j = first[s]; j < first[s + 1]; ++j) {
        if (matches[j].size() == 1) {
          made[row] = MadeSignature{{signatures[j], 0, site.rip, {}, {}}};
          break;
        }
      }
      if (!made[row] && rows[row].kind != OffsetKind::Data) made[row] = common::Unexpected{code_failure(site)};
    }
  }

  std::vector<common::Expected<MadeSignature, NoSignature>> signatures;
  for (auto& row : made) signatures.push_back(std::move(*row));
  return signatures;
}

}  // namespace hookcheck
