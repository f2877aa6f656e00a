#pragma once

#include <memory>
#include <utility>

#include "platform/detached_thread.h"
#include "platform/time.h"
#include "velloc/fatal.h"

namespace velloc {

using platform::sleep_ms;

namespace detail {
template <class Body>
void run_detached_body(void* raw) noexcept {
  const std::unique_ptr<Body> body(static_cast<Body*>(raw));
  contain(*body);
}
}  // namespace detail

// Starts a thread that nobody joins. A fatal failure in `body` ends that
// thread only. Failing to start the thread is a fatal failure of the caller.
template <class Body>
void spawn_detached(Body body) {
  auto owned = std::make_unique<Body>(std::move(body));
  if (!platform::start_detached_thread(&detail::run_detached_body<Body>, owned.get())) fail("failed to spawn thread");
  owned.release();  // the thread owns it now
}

}  // namespace velloc
