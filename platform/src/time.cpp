/*
 * Blocks the calling thread for at least the given number of milliseconds.
 */
#include "platform/time.h"

#include <chrono>
#include <thread>

namespace platform {

void sleep_ms(std::uint64_t milliseconds) noexcept {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace platform
