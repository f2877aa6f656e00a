#pragma once

// What the mismatched builds of the fake game change, stated once for the
// modules that are built so, the scenarios that expect their refusals and the
// tools' tests.

#include <cstdint>

namespace fakes {

// A function that a mismatched build lists around one of the game's offsets:
// it begins a few bytes before the offset and runs well past it, the mark of
// a build whose code moved. [begin, end), offsets from the module's base.
struct ListedAround {
  std::uint64_t begin;
  std::uint64_t end;
};

inline constexpr std::uint64_t listed_lead = 0x3;   // bytes of the function before the offset
inline constexpr std::uint64_t listed_tail = 0x40;  // bytes of the function from the offset on

constexpr ListedAround listed_around(std::uint64_t offset) noexcept {
  return {offset - listed_lead, offset + listed_tail};
}

}  // namespace fakes
