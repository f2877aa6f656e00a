#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

namespace common {

// A function a module lists (an entry of a PE's exception directory, an ELF
// symbol with a size): [begin, end), relative to the module's base.
struct ListedFunction {
  constexpr ListedFunction() = default;
  constexpr ListedFunction(std::uint64_t first, std::uint64_t past, std::optional<std::uint64_t> function_start = {})
      : begin(first), end(past), fragment_of(function_start) {}

  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  // Set when [begin, end) is a part of a function that starts elsewhere (a
  // PE entry with chained unwind information): that function's start. The
  // begin of such a part starts no function.
  std::optional<std::uint64_t> fragment_of;

  bool operator==(const ListedFunction&) const = default;
};

// The function of `functions` (in address order) whose extent holds
// `offset`, the one starting last if several do.
inline std::optional<ListedFunction> function_covering(std::span<const ListedFunction> functions,
                                                       std::uint64_t offset) {
  // Past the last start at or before the offset nothing can hold it; before
  // it, extents may nest.
  const auto after = std::ranges::partition_point(
      functions, [offset](const ListedFunction& function) { return function.begin <= offset; });
  for (auto function = after; function != functions.begin();) {
    --function;
    if (offset < function->end) return *function;
  }
  return std::nullopt;
}

}  // namespace common
