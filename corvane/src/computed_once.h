#pragma once

#include <mutex>

#include "velloc/once_slot.h"

namespace corvane {

// The value of a process-wide slot, computed on its first use, one
// computation at a time. A computation that fails fatally leaves the slot
// empty, so the next use computes again.
template <class T, class Compute>
const T& computed_once(velloc::OnceSlot<T>& slot, std::mutex& computing, Compute&& compute) {
  if (const T* value = slot.test()) return *value;
  const std::lock_guard lock(computing);
  if (!slot.is_filled()) slot.fill(compute());
  return slot.wait();
}

}  // namespace corvane
