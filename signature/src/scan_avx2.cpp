// The nibble filter: 32 positions at a time, each checked for every bucket's
// fingerprint by looking its bytes' low and high nibbles up in 16-entry
// tables (vpshufb) and keeping the buckets that allow all of them.

#include <immintrin.h>

#include <bit>

#include "plan.h"

namespace signature {
namespace {

constexpr std::size_t kBlock = 32;
// The bytes one block reads: its positions and the rest of the fingerprint.
constexpr std::size_t kBlockReach = kBlock + kFingerprintBytes - 1;

// Checks the signatures of every bucket set at each position of a block.
void check_buckets(const Plan& plan, Region region, std::size_t block, const std::uint8_t (&buckets)[kBlock],
                   Collector& collector) {
  for (std::size_t i = 0; i < kBlock; ++i) {
    for (std::uint32_t bits = buckets[i]; bits != 0; bits &= bits - 1) {
      for (const std::uint32_t j : plan.buckets[static_cast<std::size_t>(std::countr_zero(bits))]) {
        collector.check(j, region, block + i, plan.window[j]);
      }
    }
  }
}

__attribute__((target("avx2"))) __m256i table(const std::array<std::uint8_t, 16>& entries) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(entries.data())));
}

}  // namespace

__attribute__((target("avx2"))) std::size_t scan_avx2(const Plan& plan, Region region, Collector& collector) {
  if (region.size() < kBlockReach) return 0;
  __m256i low[kFingerprintBytes];
  __m256i high[kFingerprintBytes];
  for (std::size_t k = 0; k < kFingerprintBytes; ++k) {
    low[k] = table(plan.nibbles[k][0]);
    high[k] = table(plan.nibbles[k][1]);
  }
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const std::uint8_t* data = region.data();
  std::size_t at = 0;
  for (; at + kBlockReach <= region.size(); at += kBlock) {
    __m256i buckets = _mm256_set1_epi8(-1);
    for (std::size_t k = 0; k < kFingerprintBytes; ++k) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + at + k));
      const __m256i lows = _mm256_shuffle_epi8(low[k], _mm256_and_si256(bytes, nibble));
      const __m256i highs = _mm256_shuffle_epi8(high[k], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), nibble));
      buckets = _mm256_and_si256(buckets, _mm256_and_si256(lows, highs));
    }
    if (_mm256_testz_si256(buckets, buckets)) continue;
    std::uint8_t bits[kBlock];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bits), buckets);
    check_buckets(plan, region, at, bits, collector);
    if (collector.done()) return at + kBlock;
  }
  return at;
}

}  // namespace signature
