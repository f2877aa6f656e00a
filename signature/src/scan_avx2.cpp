// The nibble filter, 32 positions a vector: each position is checked for
// every bucket's fingerprint by looking its bytes' low and high nibbles up in
// 16-entry tables (vpshufb) and keeping the buckets that allow all of them.

#include <immintrin.h>

#include "plan.h"

namespace signature {
namespace {

constexpr std::size_t vector_bytes = 32;
// Two vectors a step: the bytes a step reads are its positions and the rest
// of the last fingerprint.
constexpr std::size_t step_reach = nibble_step + fingerprint_bytes - 1;

struct Tables {
  __m256i low[fingerprint_bytes];
  __m256i high[fingerprint_bytes];
};

__attribute__((target("avx2"))) __m256i table(const std::array<std::uint8_t, 16>& entries) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries.data())));
}

// The buckets whose fingerprint may start at each of the 32 positions from `at`.
__attribute__((target("avx2"), always_inline)) inline __m256i buckets_at(const Tables& tables, const std::uint8_t* at) {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  __m256i buckets = _mm256_set1_epi8(-1);
  for (std::size_t k = 0; k < fingerprint_bytes; ++k) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k));
    const __m256i lows = _mm256_shuffle_epi8(tables.low[k], _mm256_and_si256(bytes, nibble));
    const __m256i highs = _mm256_shuffle_epi8(tables.high[k], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
    buckets = _mm256_and_si256(buckets, _mm256_and_si256(lows, highs));
  }
  return buckets;
}

__attribute__((target("avx2"))) std::uint64_t nonzero_bytes(__m256i first, __m256i second) {
  const __m256i zero = _mm256_setzero_si256();
  const auto empty_first = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(first, zero)));
  const auto empty_second = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(second, zero)));
  return ~(std::uint64_t{empty_second} << 32 | empty_first);
}

}  // namespace

__attribute__((target("avx2"))) std::size_t scan_avx2(const Plan& plan, Region region, Collector& collector) {
  Tables tables;
  for (std::size_t k = 0; k < fingerprint_bytes; ++k) {
    tables.low[k] = table(plan.nibbles[k][0]);
    tables.high[k] = table(plan.nibbles[k][1]);
  }
  const std::uint8_t* data = region.data();
  std::size_t at = 0;
  while (at + step_reach <= region.size()) {
    __m256i first;
    __m256i second;
    // Runs without calls, so that the tables stay in registers.
    for (; at + step_reach <= region.size(); at += nibble_step) {
      first = buckets_at(tables, data + at);
      second = buckets_at(tables, data + at + vector_bytes);
      const __m256i either = _mm256_or_si256(first, second);
      if (!_mm256_testz_si256(either, either)) break;
    }
    if (at + step_reach > region.size()) break;
    std::uint8_t buckets[nibble_step];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(buckets), first);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(buckets + vector_bytes), second);
    check_buckets(plan, region, at, buckets, nonzero_bytes(first, second), collector);
    if (collector.done()) break;
    at += nibble_step;
  }
  return at;
}

}  // namespace signature
