#include "function_signatures.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/listed_function.h"
#include "hooking/decoder.h"
#include "signature/pattern.h"

namespace hookcheck {
namespace {

using corvane::gamedata::RipStep;

constexpr std::size_t shortest_string = 4;
constexpr std::size_t longest_string = 256;
// Reference sites tried per function, and windows tried inside one.
constexpr std::size_t reference_sites = 2;
constexpr std::size_t inner_tries = 40;
constexpr std::size_t before_start_tries = 8;
constexpr std::size_t per_form = 2;

// Whether the instruction at `code` is a lea: its opcode after legacy and
// REX prefixes is 8D.
bool is_lea(const std::uint8_t* code, std::size_t length) {
  std::size_t i = 0;
  while (i < length && (code[i] == 0x66 || code[i] == 0x67 || code[i] == 0xF2 || code[i] == 0xF3 || code[i] == 0x2E ||
                        code[i] == 0x3E || code[i] == 0x26 || code[i] == 0x36 || code[i] == 0x64 || code[i] == 0x65)) {
    ++i;
  }
  if (i < length && (code[i] & 0xF0) == 0x40) ++i;
  return i < length && code[i] == 0x8D;
}

std::int32_t read_displacement(const std::uint8_t* at) {
  std::int32_t displacement = 0;
  std::memcpy(&displacement, at, sizeof displacement);
  return displacement;
}

FunctionSignature signature_of(SignatureForm form, std::string text) {
  FunctionSignature made;
  made.form = form;
  made.text = std::move(text);
  return made;
}

// A window in the code's index space and the candidates that still match
// it, each with its count of differing fixed bytes.
struct Candidate {
  std::uint32_t position;
  std::uint32_t mismatches;
};

}  // namespace

const char* form_name(SignatureForm form) {
  switch (form) {
    case SignatureForm::Start: return "start";
    case SignatureForm::PastEnd: return "past its end";
    case SignatureForm::BeforeStart: return "before its start";
    case SignatureForm::String: return "string reference";
    case SignatureForm::Reference: return "reference";
    case SignatureForm::Inner: return "inside";
  }
  return "?";
}

// The module's code sections laid end to end, each byte marked fixed or
// changed by a rebuild, with where instructions start, and its 3-byte
// sequences bucketed by a hash of their value.
struct FunctionSignatureMaker::Index {
  struct Span {
    std::uint64_t rva;
    std::uint32_t begin;
    std::uint32_t end;
  };
  // A site that references a listed function start or a string.
  struct Site {
    std::uint32_t position;  // of the instruction
    std::uint8_t at;         // its displacement
    std::uint8_t next;       // its length
    bool call;               // a call, tried before jumps and leas
  };

  const binfile::BinaryImage& image;
  std::vector<Span> spans;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> fixed;
  std::vector<std::uint8_t> starts;  // an instruction starts here
  std::vector<std::uint64_t> function_starts;
  unsigned bucket_bits = 8;
  std::vector<std::uint32_t> bucket_first;  // bucket b's positions are [first[b], first[b + 1])
  std::vector<std::uint32_t> positions;
  std::unordered_map<std::uint64_t, std::vector<Site>> references;               // by target rva
  std::unordered_map<std::string, std::vector<std::uint32_t>> string_sites;      // instruction positions by text
  std::unordered_map<std::uint32_t, std::pair<RipStep, std::string>> string_of;  // by instruction position

  explicit Index(const binfile::BinaryImage& module);

  std::uint64_t rva(std::uint32_t position) const {
    const auto span = std::ranges::upper_bound(spans, position, {}, &Span::begin) - 1;
    return span->rva + (position - span->begin);
  }
  std::optional<std::uint32_t> position(std::uint64_t at) const {
    for (const Span& span : spans) {
      if (at >= span.rva && at - span.rva < span.end - span.begin) {
        return static_cast<std::uint32_t>(span.begin + (at - span.rva));
      }
    }
    return std::nullopt;
  }
  std::uint32_t span_end(std::uint32_t position) const {
    return (std::ranges::upper_bound(spans, position, {}, &Span::begin) - 1)->end;
  }
  bool listed_start(std::uint64_t at) const { return std::ranges::binary_search(function_starts, at); }

  std::uint32_t key(std::uint32_t p) const {
    return bytes[p] | std::uint32_t{bytes[p + 1]} << 8 | std::uint32_t{bytes[p + 2]} << 16;
  }
  std::uint32_t bucket(std::uint32_t key_value) const { return (key_value * 2654435761u) >> (32 - bucket_bits); }
  std::size_t bucket_size(std::uint32_t key_value) const {
    const std::uint32_t b = bucket(key_value);
    return bucket_first[b + 1] - bucket_first[b];
  }

  // Mismatched fixed bytes of window [s + from, s + to) at p, stopping past `cap`.
  std::uint32_t mismatches(std::uint32_t s, std::uint32_t p, std::uint32_t from, std::uint32_t to,
                           std::uint32_t cap) const {
    std::uint32_t count = 0;
    for (std::uint32_t i = from; i < to; ++i) {
      if (fixed[s + i] && bytes[s + i] != bytes[p + i] && ++count > cap) break;
    }
    return count;
  }

  // Offsets in window [s, s + length) where three fixed bytes start, rarest first.
  std::vector<std::uint32_t> fixed_trigrams(std::uint32_t s, std::uint32_t length) const {
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t o = 0; o + 3 <= length; ++o) {
      if (fixed[s + o] && fixed[s + o + 1] && fixed[s + o + 2]) offsets.push_back(o);
    }
    std::ranges::stable_sort(offsets, {}, [&](std::uint32_t o) { return bucket_size(key(s + o)); });
    return offsets;
  }

  // The places within `cap` differing fixed bytes of window [s, s + length)
  // among those that hold one of its trigrams at `trigrams` exactly.
  void gather(std::uint32_t s, std::uint32_t length, std::span<const std::uint32_t> trigrams, std::uint32_t cap,
              std::vector<Candidate>& out) const {
    for (const std::uint32_t o : trigrams) {
      const std::uint32_t value = key(s + o);
      const std::uint32_t b = bucket(value);
      for (std::uint32_t k = bucket_first[b]; k < bucket_first[b + 1]; ++k) {
        const std::uint32_t q = positions[k];
        if (q < o || key(q) != value) continue;
        const std::uint32_t p = q - o;
        if (std::uint64_t{p} + length > span_end(p)) continue;
        if (const std::uint32_t count = mismatches(s, p, 0, length, cap); count <= cap) out.push_back({p, count});
      }
    }
    std::ranges::sort(out, {}, &Candidate::position);
    const auto repeated = std::ranges::unique(out, {}, &Candidate::position);
    out.erase(repeated.begin(), repeated.end());
  }

  // The ends of whole instructions from s, ascending, up to s + reach and
  // not past `limit` (nor the code's section); those before `from` left out.
  std::vector<std::uint32_t> ends(std::uint32_t s, std::uint64_t reach, std::uint64_t limit,
                                  std::uint32_t from = 0) const {
    std::vector<std::uint32_t> lengths;
    const std::uint64_t last = std::min<std::uint64_t>({s + reach, limit, span_end(s)});
    for (std::uint64_t e = s + 1; e <= last; ++e) {
      if ((e == span_end(s) || starts[e]) && e - s >= from) lengths.push_back(static_cast<std::uint32_t>(e - s));
    }
    return lengths;
  }

  // The shortest of `lengths` (from `shortest` on) at which window s matches
  // only at s, with, given `margin`, no other place within one differing
  // fixed byte; among `universe` only, when given.
  std::optional<std::uint32_t> grow(std::uint32_t s, const std::vector<std::uint32_t>& lengths, std::size_t shortest,
                                    bool margin, const std::vector<std::uint32_t>* universe) const {
    if (lengths.empty()) return std::nullopt;
    std::size_t k = 0;
    while (k + 1 < lengths.size() && lengths[k] < shortest) ++k;
    std::vector<Candidate> candidates;
    // Every place within `cap` differing bytes of the window's first
    // `length`; false when the window has too few fixed bytes to tell.
    const auto gather_at = [&](std::uint32_t length, std::uint32_t cap) {
      std::vector<Candidate> found;
      if (universe != nullptr) {
        for (const std::uint32_t p : *universe) {
          if (std::uint64_t{p} + length > span_end(p)) continue;
          if (const std::uint32_t count = mismatches(s, p, 0, length, cap); count <= cap) found.push_back({p, count});
        }
      } else {
        // One differing byte leaves one of two disjoint trigrams whole.
        std::vector<std::uint32_t> chosen;
        for (const std::uint32_t o : fixed_trigrams(s, length)) {
          if (chosen.empty() || o + 3 <= chosen.front() || chosen.front() + 3 <= o) chosen.push_back(o);
          if (chosen.size() == cap + 1) break;
        }
        if (chosen.size() < cap + 1) return false;
        gather(s, length, chosen, cap, found);
      }
      candidates = std::move(found);
      return true;
    };
    const auto only_here = [&] { return candidates.size() == 1 && candidates.front().position == s; };
    bool gathered = false;
    std::uint32_t cap = 0;
    std::uint32_t done = 0;  // the bytes of the window the candidates were checked over
    for (; k < lengths.size(); ++k) {
      const std::uint32_t length = lengths[k];
      if (!gathered) {
        if (!gather_at(length, 0)) continue;
        gathered = true;
      } else {
        std::erase_if(candidates, [&](Candidate& candidate) {
          if (std::uint64_t{candidate.position} + length > span_end(candidate.position)) return true;
          candidate.mismatches += mismatches(s, candidate.position, done, length, cap - candidate.mismatches);
          return candidate.mismatches > cap;
        });
      }
      done = length;
      if (margin && cap == 0 && only_here() && gather_at(length, 1)) cap = 1;
      if (only_here() && (cap == 1 || !margin)) return length;
    }
    return std::nullopt;
  }

  std::string text(std::uint32_t s, std::uint32_t length) const {
    std::string out;
    for (std::uint32_t i = 0; i < length; ++i) {
      if (i != 0) out += ' ';
      out += fixed[s + i] ? fmt::format("{:02X}", bytes[s + i]) : "??";
    }
    return out;
  }

  std::uint32_t previous_start(std::uint32_t p) const {
    while (p > 0 && !starts[--p]) {
    }
    return p;
  }

  std::optional<std::uint64_t> containing(std::uint64_t at) const {
    const auto covering = common::function_covering(image.listed, at);
    if (!covering) return std::nullopt;
    return covering->fragment_of ? *covering->fragment_of : covering->begin;
  }

  std::vector<FunctionSignature> make(std::uint64_t function, std::size_t reach) const;

 private:
  // The building of the index, in its order.
  void copy_code();
  void decode_code();
  void note_rip_operand(std::uint32_t p, std::uint64_t at, const hooking::Instruction& instruction);
  void note_branch(std::uint32_t p, const hooking::Instruction& instruction);
  void wildcard_relocations();
  void bucket_positions();

  // The signatures of one function, by form, and the windows of it used.
  struct Made {
    std::array<std::vector<FunctionSignature>, 6> forms;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
  };
  FunctionSignature window(Made& made, SignatureForm form, std::uint32_t s, std::uint32_t length) const;
  void make_at_start(Made& made, std::uint32_t f, std::uint64_t end, std::size_t reach) const;
  void make_from_strings(Made& made, std::uint32_t f, std::uint64_t end, std::size_t reach) const;
  void make_from_references(Made& made, std::uint64_t function, std::size_t reach) const;
  void make_inside(Made& made, std::uint32_t f, std::uint64_t end, std::size_t reach) const;
};

FunctionSignatureMaker::Index::Index(const binfile::BinaryImage& module) : image(module) {
  copy_code();
  decode_code();
  wildcard_relocations();
  bucket_positions();
}

void FunctionSignatureMaker::Index::copy_code() {
  for (const binfile::SectionBytes& section : image.code_sections()) {
    // Positions are 32-bit: code past 4 GiB is left out, and gets no signature.
    if (section.bytes.size() >= std::numeric_limits<std::uint32_t>::max() - bytes.size()) break;
    const auto begin = static_cast<std::uint32_t>(bytes.size());
    bytes.insert(bytes.end(), section.bytes.begin(), section.bytes.end());
    spans.push_back({section.rva, begin, static_cast<std::uint32_t>(bytes.size())});
  }
  fixed.assign(bytes.size(), 1);
  starts.assign(bytes.size() + 1, 0);
  for (const common::ListedFunction& function : image.functions) function_starts.push_back(function.begin);
}

// Decode linearly, starting afresh at every listed start; a byte that does
// not decode is an instruction of its own.
void FunctionSignatureMaker::Index::decode_code() {
  auto next_start = function_starts.begin();
  for (const Span& span : spans) {
    for (std::uint32_t p = span.begin; p < span.end;) {
      const std::uint64_t at = span.rva + (p - span.begin);
      while (next_start != function_starts.end() && *next_start <= at) ++next_start;
      const std::uint64_t bound = next_start == function_starts.end()
                                      ? span.rva + (span.end - span.begin)
                                      : std::min<std::uint64_t>(*next_start, span.rva + (span.end - span.begin));
      starts[p] = 1;
      const std::span<const std::uint8_t> code(bytes.data() + p, bound - at);
      const auto decoded = hooking::decode(code, static_cast<std::uintptr_t>(at));
      if (!decoded) {
        ++p;
        continue;
      }
      if (decoded->rip_displacement_offset) note_rip_operand(p, at, *decoded);
      if (decoded->branch != hooking::BranchKind::None && decoded->branch_displacement_size > 1) {
        note_branch(p, *decoded);
      }
      p += decoded->length;
    }
    starts[span.end] = 1;
  }
}

// A RIP-relative displacement is changed by a rebuild; its target may be a
// listed start (a lea of it) or a string.
void FunctionSignatureMaker::Index::note_rip_operand(std::uint32_t p, std::uint64_t at,
                                                     const hooking::Instruction& instruction) {
  const std::uint8_t offset = *instruction.rip_displacement_offset;
  std::fill_n(fixed.begin() + p + offset, 4, 0);
  const std::uint64_t target =
      at + instruction.length + static_cast<std::uint64_t>(std::int64_t{read_displacement(&bytes[p + offset])});
  if (is_lea(&bytes[p], instruction.length) && std::ranges::binary_search(function_starts, target)) {
    references[target].push_back({p, offset, instruction.length, false});
  }
  if (offset + 4u != instruction.length) return;
  const std::span<const std::uint8_t> held = image.bytes_at(target);
  const binfile::Section* section = image.section_at(target);
  if (section == nullptr || section->executable) return;
  const std::size_t limit = std::min(held.size(), longest_string + 1);
  std::size_t n = 0;
  while (n < limit && held[n] >= 0x20 && held[n] < 0x7F) ++n;
  if (n >= shortest_string && n < limit && held[n] == 0) {
    std::string text(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n));
    string_sites[text].push_back(p);
    string_of.emplace(p, std::pair{RipStep{offset, instruction.length}, std::move(text)});
  }
}

// A branch's displacement is changed by a rebuild; a call, jmp or jcc rel32
// to a listed start names that function.
void FunctionSignatureMaker::Index::note_branch(std::uint32_t p, const hooking::Instruction& instruction) {
  std::fill_n(fixed.begin() + p + instruction.branch_displacement_offset, instruction.branch_displacement_size, 0);
  const bool kind = instruction.branch == hooking::BranchKind::Call || instruction.branch == hooking::BranchKind::Jmp ||
                    instruction.branch == hooking::BranchKind::Jcc;
  if (kind && instruction.branch_displacement_size == 4 &&
      std::ranges::binary_search(function_starts, std::uint64_t{instruction.branch_target})) {
    references[instruction.branch_target].push_back({p, instruction.branch_displacement_offset, instruction.length,
                                                     instruction.branch == hooking::BranchKind::Call});
  }
}

void FunctionSignatureMaker::Index::wildcard_relocations() {
  for (const binfile::Relocation& relocation : image.relocations) {
    for (std::uint64_t i = 0; i < relocation.size; ++i) {
      if (const auto p = position(relocation.rva + i)) fixed[*p] = 0;
    }
  }
}

// Counting sort of every position that starts three bytes of one section.
void FunctionSignatureMaker::Index::bucket_positions() {
  bucket_bits = std::clamp(static_cast<unsigned>(std::bit_width(bytes.size())), 8u, 24u);
  bucket_first.assign((std::size_t{1} << bucket_bits) + 1, 0);
  for (const Span& span : spans) {
    for (std::uint32_t p = span.begin; p + 3 <= span.end; ++p) ++bucket_first[bucket(key(p)) + 1];
  }
  for (std::size_t b = 1; b < bucket_first.size(); ++b) bucket_first[b] += bucket_first[b - 1];
  positions.resize(bucket_first.back());
  std::vector<std::uint32_t> fill(bucket_first.begin(), bucket_first.end() - 1);
  for (const Span& span : spans) {
    for (std::uint32_t p = span.begin; p + 3 <= span.end; ++p) positions[fill[bucket(key(p))]++] = p;
  }
}

FunctionSignature FunctionSignatureMaker::Index::window(Made& made, SignatureForm form, std::uint32_t s,
                                                        std::uint32_t length) const {
  made.taken.emplace_back(s, s + length);
  return signature_of(form, text(s, length));
}

std::vector<FunctionSignature> FunctionSignatureMaker::Index::make(std::uint64_t function, std::size_t reach) const {
  const auto listed = std::ranges::lower_bound(image.functions, function, {}, &common::ListedFunction::begin);
  if (listed == image.functions.end() || listed->begin != function) return {};
  const auto start = position(function);
  if (!start) return {};
  const std::uint32_t f = *start;
  const std::uint64_t end = f + (listed->end - listed->begin);

  // Each form offers its signatures one at a time, taken in turn.
  Made made;
  make_at_start(made, f, end, reach);
  make_from_strings(made, f, end, reach);
  make_from_references(made, function, reach);
  make_inside(made, f, end, reach);
  std::vector<FunctionSignature> chosen;
  for (std::size_t round = 0; round < per_form; ++round) {
    for (auto& form : made.forms) {
      if (round < form.size() && chosen.size() < signatures_per_function) chosen.push_back(form[round]);
    }
  }
  return chosen;
}

// The function's first bytes; failing those, a window reaching past its end
// or one from the code before it.
void FunctionSignatureMaker::Index::make_at_start(Made& made, std::uint32_t f, std::uint64_t end,
                                                  std::size_t reach) const {
  if (const auto length = grow(f, ends(f, reach, end), shortest_window, true, nullptr)) {
    made.forms[0].push_back(window(made, SignatureForm::Start, f, *length));
    return;
  }
  if (end < f + reach) {
    if (const auto length = grow(f, ends(f, reach, bytes.size()), shortest_window, true, nullptr)) {
      made.forms[1].push_back(window(made, SignatureForm::PastEnd, f, *length));
    }
  }
  std::uint32_t s = f;
  for (std::size_t j = 0; j < before_start_tries && s > 0 && made.forms[2].empty(); ++j) {
    s = previous_start(s);
    if (f - s + 4 > reach) break;
    if (const auto length = grow(s, ends(s, reach, bytes.size(), f - s + 4), shortest_window, true, nullptr)) {
      FunctionSignature before = window(made, SignatureForm::BeforeStart, s, *length);
      before.match_offset = static_cast<std::int32_t>(f - s);
      made.forms[2].push_back(std::move(before));
    }
  }
}

// Strings the function loads, each grown among the instructions that load
// the same text.
void FunctionSignatureMaker::Index::make_from_strings(Made& made, std::uint32_t f, std::uint64_t end,
                                                      std::size_t reach) const {
  for (std::uint32_t p = f; p < end && made.forms[3].size() < per_form; ++p) {
    if (!starts[p]) continue;
    const auto loaded = string_of.find(p);
    if (loaded == string_of.end()) continue;
    const auto& [step, text_held] = loaded->second;
    const std::vector<std::uint32_t>& universe = string_sites.at(text_held);
    if (const auto length = grow(p, ends(p, reach, bytes.size(), step.next), 1, true, &universe)) {
      FunctionSignature string_signature = signature_of(SignatureForm::String, text(p, *length));
      string_signature.string = StringOperand{step, text_held};
      string_signature.containing = true;
      made.forms[3].push_back(std::move(string_signature));
    }
  }
}

// Instructions elsewhere that name the function, calls first.
void FunctionSignatureMaker::Index::make_from_references(Made& made, std::uint64_t function, std::size_t reach) const {
  const auto sites = references.find(function);
  if (sites == references.end()) return;
  std::vector<Site> ordered = sites->second;
  std::ranges::stable_sort(ordered, {}, [](const Site& site) { return !site.call; });
  for (const Site& site : ordered) {
    if (made.forms[4].size() == per_form) break;
    std::uint32_t s = site.position;
    for (int j = 0; j < 3; ++j, s = previous_start(s)) {
      if (s > site.position || site.position - s + site.next > reach) break;
      const std::uint32_t before = site.position - s;
      if (const auto length =
              grow(s, ends(s, reach, bytes.size(), before + site.next), shortest_window, true, nullptr)) {
        FunctionSignature reference = signature_of(SignatureForm::Reference, text(s, *length));
        reference.target =
            RipStep{static_cast<std::uint16_t>(before + site.at), static_cast<std::uint16_t>(before + site.next)};
        made.forms[4].push_back(std::move(reference));
        break;
      }
      if (s == 0) break;
    }
  }
}

// Windows inside the function, apart from each other and from its start.
void FunctionSignatureMaker::Index::make_inside(Made& made, std::uint32_t f, std::uint64_t end,
                                                std::size_t reach) const {
  std::size_t tries = 0;
  for (std::uint32_t p = f + 1; p < end && made.forms[5].size() < per_form && tries < inner_tries; ++p) {
    if (!starts[p]) continue;
    if (std::ranges::any_of(made.taken, [p](const auto& used) { return used.first <= p && p < used.second; })) {
      continue;
    }
    ++tries;
    if (const auto length = grow(p, ends(p, reach, end), shortest_window, true, nullptr)) {
      FunctionSignature inner = window(made, SignatureForm::Inner, p, *length);
      inner.containing = true;
      made.forms[5].push_back(std::move(inner));
      p += *length - 1;
    }
  }
}

FunctionSignatureMaker::FunctionSignatureMaker(const binfile::BinaryImage& image)
    : index_(std::make_unique<Index>(image)) {}

FunctionSignatureMaker::~FunctionSignatureMaker() = default;

std::vector<FunctionSignature> FunctionSignatureMaker::make(std::uint64_t function) const {
  std::vector<FunctionSignature> made = index_->make(function, first_reach);
  if (made.empty()) made = index_->make(function, longest_reach);
  return made;
}

std::optional<FunctionSignature> FunctionSignatureMaker::make_start_only(std::uint64_t function) const {
  const Index& index = *index_;
  const auto listed = std::ranges::lower_bound(index.image.functions, function, {}, &common::ListedFunction::begin);
  if (listed == index.image.functions.end() || listed->begin != function) return std::nullopt;
  const auto start = index.position(function);
  if (!start) return std::nullopt;
  const auto length = index.grow(*start, index.ends(*start, first_reach, *start + (listed->end - listed->begin)),
                                 shortest_window, false, nullptr);
  if (!length) return std::nullopt;
  return signature_of(SignatureForm::Start, index.text(*start, *length));
}

corvane::gamedata::RowSignature row_signature(const FunctionSignature& made) {
  // The maker writes only what the reader takes back.
  auto pattern = signature::parse_signature(made.text);
  if (!pattern) std::abort();
  corvane::gamedata::RowSignature row{std::move(*pattern), made.match_offset, std::nullopt,
                                      made.target,         std::nullopt,      made.containing};
  if (made.string) row.string = corvane::gamedata::StringCheck{made.string->step, made.string->text};
  return row;
}

corvane::ModuleCode module_code(const binfile::BinaryImage& image) {
  corvane::ModuleCode code{{},
                           [](const corvane::offsets::OffsetEntry&) { return std::optional<std::string>(); },
                           [&image](std::uint64_t offset) { return common::function_covering(image.listed, offset); },
                           [&image](std::uint64_t offset, std::uint64_t size) {
                             const std::span<const std::uint8_t> held = image.bytes_at(offset);
                             return held.size() < size ? std::span<const std::uint8_t>() : held.first(size);
                           }};
  for (const binfile::SectionBytes& section : image.code_sections()) {
    code.regions.push_back({section.rva, section.bytes});
  }
  return code;
}

std::optional<std::uint64_t> exported_function(const binfile::BinaryImage& image, std::uint64_t rva) {
  const auto listed = [&image](std::uint64_t at) {
    return std::ranges::binary_search(image.functions, at, {}, &common::ListedFunction::begin);
  };
  if (listed(rva)) return rva;
  const std::span<const std::uint8_t> code = image.code_at(rva);
  const auto decoded = hooking::decode(code, static_cast<std::uintptr_t>(rva));
  if (decoded && decoded->branch == hooking::BranchKind::Jmp && listed(decoded->branch_target)) {
    return decoded->branch_target;
  }
  return std::nullopt;
}

std::vector<NamedFunction> exported_functions(const binfile::BinaryImage& image) {
  std::vector<NamedFunction> functions;
  for (const binfile::Export& entry : image.exports) {
    if (const auto function = exported_function(image, entry.rva)) functions.push_back({entry.name, *function});
  }
  return functions;
}

}  // namespace hookcheck
