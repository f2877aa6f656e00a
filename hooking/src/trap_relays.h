#pragma once

// Relays placed so that the patch's E9 makes traps of the bytes inside it
// where a thread may still be when it is written.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace hooking {

// A relay (FF 25 to `replacement`) at an address that an E9 at `target`
// reaches with a displacement whose byte at each offset of `boundaries` (1
// to 4, from the E9) is 0xCC: an instruction starts there in the code the
// patch replaces, and a thread that is there when the patch is written runs
// an int3 instead of the middle of the jump. Nothing when no such address
// within reach can be had.
std::optional<std::uintptr_t> place_trap_relay(std::uintptr_t target, std::span<const std::size_t> boundaries,
                                               std::uintptr_t replacement);

}  // namespace hooking
