#pragma once

#include <algorithm>
#include <vector>

#include "binfile/binary_image.h"

namespace binfile {

// Orders the functions by address and keeps one per start (with the largest
// extent that any alias gives it).
inline void order_functions(std::vector<common::ListedFunction>& functions) {
  std::ranges::sort(functions, [](const common::ListedFunction& a, const common::ListedFunction& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
  });
  const auto duplicates = std::ranges::unique(functions, {}, &common::ListedFunction::begin);
  functions.erase(duplicates.begin(), duplicates.end());
}

}  // namespace binfile
