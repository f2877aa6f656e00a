#pragma once

// The trampoline: the instructions that the patch overwrites, rebuilt to run
// from another address, followed by a direct jump (E9 rel32) back to the
// rest of the target, which it must therefore lie within 2 GB of.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/expected.h"
#include "hooking/decoder.h"
#include "hooking/error.h"

namespace hooking {

// The patch over the start of a hooked function: E9 rel32.
inline constexpr std::size_t patch_size = 5;

// A hot patch, for a function too short for the patch but with at least
// patch_size bytes of CC/90 padding directly above it: the E9 goes into the
// padding, and a short jump back to it (EB F9) over the function's start.
inline constexpr std::size_t short_jump_size = 2;

struct CopiedInstruction {
  Instruction decoded;
  std::uint8_t source_offset;      // from the start of the target
  std::uint8_t trampoline_offset;  // from the start of the trampoline
  std::uint8_t trampoline_length;  // its size in the trampoline, where branches grow
};

// How the start of a function is rebuilt, decided from its bytes alone.
struct TrampolinePlan {
  std::uintptr_t source = 0;  // the target's address
  // A hot patch: the E9 lies in the padding above the target.
  bool hot_patch = false;
  // The bytes from the target on that the patch overwrites: patch_size, or
  // short_jump_size with a hot patch.
  std::size_t patched_size = patch_size;
  std::vector<CopiedInstruction> instructions;
  std::size_t copied_size = 0;  // bytes of whole instructions taken from the target
  // False when the copied instructions end the function (a ret or jmp
  // followed by padding), so the trampoline needs no jump back.
  bool jumps_back = true;
  std::size_t code_size = 0;  // the trampoline's instructions
  std::size_t size = 0;       // instructions plus the 8-byte addresses they jump through
  // Where the trampoline may start so that every RIP-relative operand still
  // reaches its data and its E9 jump back reaches the rest of the target.
  std::uintptr_t lowest = 0;
  std::uintptr_t highest = UINTPTR_MAX;

  // The trampoline offset of the instruction at `source_offset` in the target.
  std::optional<std::size_t> trampoline_offset(std::size_t source_offset) const;
};

// Decodes the start of the function at `address`, whose bytes `code` begin,
// until the patch fits, and decides the form of every copied instruction.
// `above` holds the bytes directly before `address`, as many as are known;
// a function too short for the patch is hot-patched when they end in
// patch_size bytes of padding.
common::Expected<TrampolinePlan, HookError> plan_trampoline(std::span<const std::uint8_t> code, std::uintptr_t address,
                                                            std::span<const std::uint8_t> above = {});

// The first relative branch of the function whose bytes `function` are,
// from `begin` on, that lies outside the copied instructions and aims into
// the patched bytes after their first byte: once the patch is written it
// would land inside it. The bytes are decoded in order from `begin`; one
// that starts no instruction is stepped over.
std::optional<std::uintptr_t> find_branch_into_patch(const TrampolinePlan& plan, std::span<const std::uint8_t> function,
                                                     std::uintptr_t begin);

// What the copied instructions do to the stack, as Windows x64 unwind
// information (UNWIND_INFO, a multiple of 4 bytes) in trampoline offsets:
// the pushes (push r64 as a saved register, push imm, pushfq and push r/m64
// as 8 bytes taken), sub rsp by an immediate and mov rbp, rsp. Empty when
// they leave rsp alone, where unwinding the trampoline as a leaf is right.
std::vector<std::uint8_t> trampoline_unwind_info(const TrampolinePlan& plan, std::span<const std::uint8_t> code);

// Writes the trampoline of `plan` into `out` (plan.size bytes) for it to run
// at `trampoline`; `code` holds the target's bytes as given to the plan.
common::Expected<void, HookError> build_trampoline(const TrampolinePlan& plan, std::span<const std::uint8_t> code,
                                                   std::uintptr_t trampoline, std::span<std::uint8_t> out);

}  // namespace hooking
