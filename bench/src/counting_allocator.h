#pragma once

// Every operator new of the benchmark binary is counted, so a benchmark can
// tell how many heap allocations its loop made.

#include <cstdint>

namespace bench {

// Allocations through operator new in this process so far, on every thread.
std::uint64_t allocation_count() noexcept;

}  // namespace bench
