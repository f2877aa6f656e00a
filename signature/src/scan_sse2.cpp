// The rare-byte filter: sixteen positions at a time, compared against each
// signature's rarest fixed byte.

#include <emmintrin.h>

#include <bit>

#include "plan.h"

namespace signature {

std::size_t scan_sse2(const Plan& plan, Region region, Collector& collector) {
  std::vector<std::array<std::uint8_t, 16>> needles;
  // One 16-byte vector per distinct value, so signatures sharing a rare byte cost one compare.
  for (const std::uint8_t value : plan.rare_values) needles.emplace_back().fill(value);
  const std::uint8_t* data = region.data();
  std::size_t at = 0;
  // Whole blocks are loaded; up to 15 trailing positions are left to the caller through the
  // returned count.
  for (; at + 16 <= region.size(); at += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
    __m128i hits = _mm_setzero_si128();
    for (const auto& needle : needles) {
      hits =
          _mm_or_si128(hits, _mm_cmpeq_epi8(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(needle.data()))));
    }
    // Each round clears the lowest set bit, so hits come in address order: mask 0b1010 gives
    // offsets 1, then 3.
    for (auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
      const std::size_t hit = at + static_cast<std::size_t>(std::countr_zero(mask));
      for (const std::uint32_t j : plan.by_rare_value[data[hit]])
        collector.check_candidate(j, region, hit, plan.rare[j]);
    }
    // This block is already checked, so it counts as covered.
    if (collector.done()) return at + 16;
  }
  return at;
}

}  // namespace signature
