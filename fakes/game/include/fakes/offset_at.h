#pragma once

// A declaration's compiled-in offset from a module's base, typed, for the
// tests and the fake game's drivers: the plugin itself reaches every row
// through its resolution for the loaded build.

#include <cstddef>
#include <cstdint>

#include "corvane/offsets/offset.h"

namespace fakes {

template <corvane::offsets::OffsetKind Kind, class Pointer, std::size_t Size, std::size_t Slots>
Pointer at(const corvane::offsets::GameOffset<Kind, Pointer, Size, Slots>& declaration, std::uintptr_t base) {
  return reinterpret_cast<Pointer>(base + declaration.offset);
}

}  // namespace fakes
