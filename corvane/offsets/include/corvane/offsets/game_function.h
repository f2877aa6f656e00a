#pragma once

#include <cstdint>
#include <type_traits>

namespace corvane::offsets {

// A function inside a game module: its fixed offset from the module's base
// address and the signature it is called with, written once, side by side.
template <class Pointer>
  requires std::is_pointer_v<Pointer> && std::is_function_v<std::remove_pointer_t<Pointer>>
struct GameFunction {
  using Type = Pointer;

  std::uintptr_t offset;

  Pointer at(std::uintptr_t base) const noexcept { return reinterpret_cast<Pointer>(base + offset); }
};

}  // namespace corvane::offsets
