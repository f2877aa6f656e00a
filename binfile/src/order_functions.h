#pragma once

#include <algorithm>
#include <vector>

#include "binfile/binary_image.h"

namespace binfile {

// Orders the functions by address and keeps one per start (with the largest
// extent that any alias gives it).
inline void order_functions(std::vector<Function>& functions) {
  std::ranges::sort(
      functions, [](const Function& a, const Function& b) { return a.rva != b.rva ? a.rva < b.rva : a.size > b.size; });
  const auto duplicates = std::ranges::unique(functions, {}, &Function::rva);
  functions.erase(duplicates.begin(), duplicates.end());
}

}  // namespace binfile
