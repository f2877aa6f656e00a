#include "signature/scanner.h"

#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <numeric>

#include "byte_frequency.h"
#include "plan.h"

namespace signature {
namespace {

// The bounds test comes first because callers ask about indexes past the end, such as the byte
// after the last.
bool fixed_at(const Signature& signature, std::size_t index) {
  return index < signature.size() && signature.fixed(index);
}

// How often the byte at `index` occurs in code; a wildcard, and a byte past
// the end, occur everywhere.
std::uint64_t frequency(const Signature& signature, std::size_t index) {
  return fixed_at(signature, index) ? kByteFrequency[signature.values()[index]] : kByteFrequencyScale;
}

// How often the bytes at `index` and the next occur together in code.
std::uint64_t pair_frequency(const Signature& signature, std::size_t index) {
  // Without two fixed bytes there is no pair to look up, so the two frequencies are multiplied as
  // if independent; dividing by the scale keeps the result in the same unit.
  if (!fixed_at(signature, index) || !fixed_at(signature, index + 1)) {
    return frequency(signature, index) * frequency(signature, index + 1) / kByteFrequencyScale;
  }
  // The first byte goes in the high half: 48 89 becomes 0x4889.
  const auto pair = static_cast<std::uint16_t>(signature.values()[index] << 8 | signature.values()[index + 1]);
  // The binary search needs kCommonPairs sorted by pair in ascending order.
  const auto* listed = std::ranges::lower_bound(kCommonPairs, pair, {}, &PairFrequency::pair);
  if (listed != std::end(kCommonPairs) && listed->pair == pair) return listed->frequency;
  // Rarer than every listed pair.
  return std::min<std::uint64_t>(frequency(signature, index) * frequency(signature, index + 1) / kByteFrequencyScale,
                                 kLeastListedPairFrequency);
}

// The start of the fingerprint least likely to occur in code.
std::uint32_t choose_window(const Signature& signature) {
  static_assert(kFingerprintBytes == 2, "the fingerprint is scored as a pair");
  std::size_t best = 0;
  for (std::size_t start = 1; start < signature.size(); ++start) {
    // The strict comparison keeps the earliest of equal starts. The last byte can be a start too;
    // the byte after it then scores as a wildcard.
    if (pair_frequency(signature, start) < pair_frequency(signature, best)) best = start;
  }
  return static_cast<std::uint32_t>(best);
}

std::uint32_t rarest_fixed_byte(const Signature& signature) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < signature.size(); ++i) {
    // A wildcard scores the full scale, so a fixed byte whose frequency is below that displaces
    // it.
    if (frequency(signature, i) < frequency(signature, best)) best = i;
  }
  return static_cast<std::uint32_t>(best);
}

// Signatures with alike fingerprints share a bucket, so that a shared
// bucket's nibble sets allow few byte values beyond theirs.
void fill_buckets(Plan& plan) {
  const std::size_t count = plan.signatures.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), 0);
  auto fingerprint = [&plan](std::size_t j) {
    std::array<std::uint16_t, kFingerprintBytes> bytes{};
    const Signature& signature = plan.signatures[j];
    for (std::size_t k = 0; k < kFingerprintBytes; ++k) {
      const std::size_t index = plan.window[j] + k;
      // 0x100 lies outside the byte range, so it cannot be taken for a fixed byte and sorts after
      // them all.
      bytes[k] = fixed_at(signature, index) ? signature.values()[index] : 0x100;
    }
    return bytes;
  };
  std::ranges::stable_sort(order, {}, fingerprint);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t j = order[i];
    // Spreads the sorted signatures evenly: 16 give two per bucket, and 3 land in buckets 0, 2 and
    // 5.
    const std::size_t bucket = i * kBuckets / count;
    plan.buckets[bucket].push_back(static_cast<std::uint32_t>(j));
    const auto bit = static_cast<std::uint8_t>(1u << bucket);
    const auto bytes = fingerprint(j);
    for (std::size_t k = 0; k < kFingerprintBytes; ++k) {
      auto& [low, high] = plan.nibbles[k];
      if (bytes[k] > 0xFF) {
        for (std::size_t n = 0; n < 16; ++n) low[n] |= bit, high[n] |= bit;
      } else {
        // For 0x48 this sets low[8] and high[4]. If 0x5C shares the bucket, 0x4C and 0x58 pass as
        // well, and the full check must turn them down.
        low[bytes[k] & 0xF] |= bit;
        high[bytes[k] >> 4] |= bit;
      }
    }
  }
}

// The naive scan, every signature at every position: the reference the
// vector levels are held to.
void scan_scalar(const Plan& plan, Region region, Collector& collector) {
  for (std::size_t at = 0; at < region.size() && !collector.done(); ++at) {
    for (std::size_t j = 0; j < plan.signatures.size(); ++j) collector.check(j, region, at);
  }
}

// Checks every signature at the anchor positions from `from` to the end.
void check_rest(const Plan& plan, Region region, std::size_t from, const std::vector<std::uint32_t>& anchors,
                Collector& collector) {
  // Each signature's positions rise and follow those the filter covered, so its matches stay in
  // address order.
  for (std::size_t j = 0; j < plan.signatures.size() && !collector.done(); ++j) {
    for (std::size_t at = from; at < region.size(); ++at) collector.check_candidate(j, region, at, anchors[j]);
  }
}

}  // namespace

Plan make_plan(std::span<const Signature> signatures) {
  Plan plan;
  plan.signatures.assign(signatures.begin(), signatures.end());
  for (std::size_t j = 0; j < plan.signatures.size(); ++j) {
    const Signature& signature = plan.signatures[j];
    Head& head = plan.heads.emplace_back();
    // Entries past a short signature's end keep mask 0 and value 0 and so match anything.
    for (std::size_t i = 0; i < std::min(signature.size(), Head::kBytes); ++i) {
      head.values[i] = signature.values()[i];
      head.masks[i] = signature.masks()[i];
    }
    plan.window.push_back(choose_window(signature));
    const std::uint32_t rare = rarest_fixed_byte(signature);
    plan.rare.push_back(rare);
    auto& sharing = plan.by_rare_value[signature.values()[rare]];
    if (sharing.empty()) plan.rare_values.push_back(signature.values()[rare]);
    sharing.push_back(static_cast<std::uint32_t>(j));
  }
  if (!plan.signatures.empty()) fill_buckets(plan);
  return plan;
}

Collector::Collector(const Plan& plan, std::size_t bound, std::span<const Condition> conditions)
    : plan_(plan),
      bound_(bound),
      conditions_(conditions),
      remaining_(plan.signatures.size()),
      found_(plan.signatures.size()) {}

void Collector::check(std::size_t j, Region region, std::size_t start) {
  Matches& found = found_[j];
  const Signature& signature = plan_.signatures[j];
  if (found.size() == bound_ || signature.size() > region.size() - start) return;
  if (!signature.matches_at(region.data() + start)) return;
  if (j < conditions_.size() && conditions_[j] && !conditions_[j](region.data() + start)) return;
  found.push_back(region.data() + start);
  if (found.size() == bound_) --remaining_;
}

void Collector::check_candidate(std::size_t j, Region region, std::size_t at, std::size_t anchor) {
  // The signature would start before the region, and the unsigned subtraction below would wrap.
  if (at < anchor) return;
  // With fewer than 16 bytes left the head compare would read past the region, so check() decides
  // alone.
  const std::size_t start = at - anchor;
  // Most candidates differ within their first 16 bytes: one compare turns
  // them down.
  if (region.size() - start >= Head::kBytes && !plan_.heads[j].matches_at(region.data() + start)) return;
  check(j, region, start);
}

bool Head::matches_at(const std::uint8_t* bytes) const {
  const __m128i masked = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes)),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(masks.data())));
  const __m128i equal = _mm_cmpeq_epi8(masked, _mm_loadu_si128(reinterpret_cast<const __m128i*>(values.data())));
  return _mm_movemask_epi8(equal) == 0xFFFF;
}

void check_buckets(const Plan& plan, Region region, std::size_t step, const std::uint8_t (&buckets)[kNibbleStep],
                   std::uint64_t positions, Collector& collector) {
  for (; positions != 0; positions &= positions - 1) {
    const auto i = static_cast<std::size_t>(std::countr_zero(positions));
    for (std::uint32_t bits = buckets[i]; bits != 0; bits &= bits - 1) {
      for (const std::uint32_t j : plan.buckets[static_cast<std::size_t>(std::countr_zero(bits))]) {
        collector.check_candidate(j, region, step + i, plan.window[j]);
      }
    }
  }
}

bool supported(Level level) {
  switch (level) {
    case Level::scalar:
    case Level::sse2: return true;  // every x86-64 CPU
    case Level::avx2: __builtin_cpu_init(); return __builtin_cpu_supports("avx2");
  }
  return false;
}

Level best_level() { return supported(Level::avx2) ? Level::avx2 : Level::sse2; }

std::string_view name(Level level) {
  switch (level) {
    case Level::scalar: return "scalar";
    case Level::sse2: return "sse2";
    case Level::avx2: return "avx2";
  }
  return "unknown";
}

Scanner::Scanner(std::span<const Signature> signatures, std::size_t bound, std::vector<Condition> conditions)
    : plan_(std::make_unique<const Plan>(make_plan(signatures))),
      bound_(std::max<std::size_t>(bound, 1)),
      conditions_(std::move(conditions)) {}
Scanner::~Scanner() = default;
Scanner::Scanner(Scanner&&) noexcept = default;
Scanner& Scanner::operator=(Scanner&&) noexcept = default;

std::vector<Matches> Scanner::scan(std::span<const Region> regions) const { return scan(regions, best_level()); }

std::vector<Matches> Scanner::scan(std::span<const Region> regions, Level level) const {
  if (!supported(level)) level = best_level();
  Collector collector(*plan_, bound_, conditions_);
  for (const Region region : regions) {
    if (collector.done()) break;
    switch (level) {
      case Level::scalar: scan_scalar(*plan_, region, collector); break;
      case Level::sse2: check_rest(*plan_, region, scan_sse2(*plan_, region, collector), plan_->rare, collector); break;
      case Level::avx2:
        check_rest(*plan_, region, scan_avx2(*plan_, region, collector), plan_->window, collector);
        break;
    }
  }
  return collector.take();
}

}  // namespace signature
