#pragma once

// Finds every signature of a set in one pass over the regions it is given
// (a module's executable sections), reporting up to a bound of matches per
// signature.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "signature/pattern.h"

namespace signature {

// How the scan checks many positions at once. scalar is the reference the
// vector levels are tested against.
enum class Level { scalar, sse2, avx2 };

// Whether this CPU (and its system) runs the level.
bool supported(Level level);
// The fastest level this CPU runs.
Level best_level();
std::string_view name(Level level);

using Region = std::span<const std::uint8_t>;

// The addresses where one signature matched, in the order of the regions
// and by address within each; at most the scanner's bound.
using Matches = std::vector<const std::uint8_t*>;

// What a match must show beyond the signature's bytes to count (where an
// operand of it points, say), given the match.
using Condition = std::function<bool(const std::uint8_t* match)>;

struct Plan;

class Scanner {
 public:
  // A bound of 0 counts as 1. A signature matches where all its bytes,
  // wildcards too, lie inside one region, and its condition holds there:
  // `conditions` holds one per signature, an empty one where there is none,
  // or nothing at all.
  Scanner(std::span<const Signature> signatures, std::size_t bound, std::vector<Condition> conditions = {});
  ~Scanner();
  Scanner(Scanner&&) noexcept;
  Scanner& operator=(Scanner&&) noexcept;

  // One Matches per signature, in the order the scanner was given them.
  // The scan ends early once every signature has reached the bound.
  std::vector<Matches> scan(std::span<const Region> regions) const;
  // At the given level; one the CPU lacks falls back to best_level().
  std::vector<Matches> scan(std::span<const Region> regions, Level level) const;

 private:
  std::unique_ptr<const Plan> plan_;
  std::size_t bound_;
  std::vector<Condition> conditions_;
};

}  // namespace signature
