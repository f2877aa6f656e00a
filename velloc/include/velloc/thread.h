#pragma once

#include <system_error>
#include <thread>
#include <utility>

#include "platform/time.h"
#include "velloc/fatal.h"

namespace velloc {

using platform::sleep_ms;

// Starts a thread that nobody joins. A fatal failure in `body` ends that
// thread only. Failing to start the thread is a fatal failure of the caller.
template <class Body>
void spawn_detached(Body body) {
  try {
    std::thread([body = std::move(body)]() mutable noexcept { contain(body); }).detach();
  } catch (const std::system_error&) {
    fail("failed to spawn thread");
  }
}

}  // namespace velloc
