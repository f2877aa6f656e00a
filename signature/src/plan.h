#pragma once

// What a scanner prepares from its signatures, and what every level of the
// scan shares: each filter reports the positions where a signature's anchor
// may lie, and the whole signature is then checked there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "signature/pattern.h"
#include "signature/scanner.h"

namespace signature {

// The fingerprint the nibble filter checks: this many bytes of each
// signature, from its window on. Two bytes cost two thirds of what three
// do, and chosen by how often pairs occur in code they leave few candidates.
inline constexpr std::size_t kFingerprintBytes = 2;
// Signatures share the filter's eight bit positions.
inline constexpr std::size_t kBuckets = 8;

// A signature's first 16 bytes, wildcards and bytes past its end masked off.
struct Head {
  static constexpr std::size_t kBytes = 16;
  std::array<std::uint8_t, kBytes> values{};
  std::array<std::uint8_t, kBytes> masks{};
  // Whether they lie at `bytes`, which holds at least kBytes.
  bool matches_at(const std::uint8_t* bytes) const;
};

struct Plan {
  std::vector<Signature> signatures;
  std::vector<Head> heads;

  // The nibble filter (avx2). Signature j's fingerprint starts window[j]
  // bytes into it; one bucket lists it. Bit b of nibbles[k][0][n] is set
  // when a signature of bucket b allows low nibble n at byte k of its
  // fingerprint; nibbles[k][1] holds the high nibbles. A wildcard, and a
  // fingerprint byte past the signature's end, allow every nibble.
  std::vector<std::uint32_t> window;
  std::array<std::array<std::array<std::uint8_t, 16>, 2>, kFingerprintBytes> nibbles{};
  std::array<std::vector<std::uint32_t>, kBuckets> buckets;

  // The rare-byte filter (sse2): each signature's rarest fixed byte lies at
  // rare[j]; each value among them once, and which signatures have it.
  std::vector<std::uint32_t> rare;
  std::vector<std::uint8_t> rare_values;
  std::array<std::vector<std::uint32_t>, 256> by_rare_value;
};

Plan make_plan(std::span<const Signature> signatures);

// The matches of one scan so far, up to the bound for each signature.
class Collector {
 public:
  Collector(const Plan& plan, std::size_t bound, std::span<const Condition> conditions);
  // Checks signature j at region[start], byte by byte.
  void check(std::size_t j, Region region, std::size_t start);
  // Checks signature j where a filter found its anchor, `anchor` bytes into
  // it: at region[at].
  void check_candidate(std::size_t j, Region region, std::size_t at, std::size_t anchor);
  bool done() const { return remaining_ == 0; }
  std::vector<Matches> take() { return std::move(found_); }

 private:
  const Plan& plan_;
  std::size_t bound_;
  std::span<const Condition> conditions_;
  std::size_t remaining_;
  std::vector<Matches> found_;
};

// The positions the nibble filter checks at a time.
inline constexpr std::size_t kNibbleStep = 64;

// Checks the signatures of each bucket whose bit is set in buckets[i], for
// each position i set in `positions`, the anchors lying at region[step + i].
void check_buckets(const Plan& plan, Region region, std::size_t step, const std::uint8_t (&buckets)[kNibbleStep],
                   std::uint64_t positions, Collector& collector);

// The vector filters: each checks the anchor positions [0, returned) of the
// region, and the caller the rest. They stop early once the collector is done.
std::size_t scan_sse2(const Plan& plan, Region region, Collector& collector);
std::size_t scan_avx2(const Plan& plan, Region region, Collector& collector);

}  // namespace signature
