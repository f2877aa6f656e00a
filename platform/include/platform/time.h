#pragma once

#include <cstdint>

namespace platform {

// Suspends the calling thread for at least `milliseconds`.
void sleep_ms(std::uint64_t milliseconds) noexcept;

}  // namespace platform
