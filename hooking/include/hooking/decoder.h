#pragma once

// Length decoder for x86-64 long mode: how long an instruction is, whether it
// addresses memory relative to RIP, and whether it is a relative branch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/expected.h"

namespace hooking {

// No x86-64 instruction is longer, whatever its prefixes.
inline constexpr std::size_t max_instruction_length = 15;

enum class BranchKind : std::uint8_t {
  None,         // not a relative branch
  Jmp,          // EB rel8, E9 rel32
  Jcc,          // 70-7F rel8, 0F 80-8F rel32
  Call,         // E8 rel32
  LoopOrJrcxz,  // E0-E3 rel8: loopne, loope, loop, jrcxz/jecxz
  Xbegin,       // C7 F8 rel32 (rel16 with 66): the abort handler's address
};

struct Instruction {
  std::uint8_t length = 0;

  // A memory operand addressed relative to RIP: the offset of its 32-bit
  // displacement from the start of the instruction.
  std::optional<std::uint8_t> rip_displacement_offset;

  BranchKind branch = BranchKind::None;
  // For relative branches: where the displacement sits, its size in bytes
  // (1 or 4; 2 for xbegin with 66), the condition code (low nibble of the
  // opcode) for Jcc, and the absolute target.
  std::uint8_t branch_displacement_offset = 0;
  std::uint8_t branch_displacement_size = 0;
  std::uint8_t condition = 0;
  std::uintptr_t branch_target = 0;

  // Control does not fall through to the next instruction: ret, retf, iret,
  // any jmp (relative or indirect), int3 is not counted, ud2 is.
  bool ends_flow = false;
};

enum class DecodeError : std::uint8_t {
  Truncated,  // the bytes end inside the instruction
  Invalid,    // not a valid long-mode instruction
};

// Decodes the instruction at the start of `code`, which sits at `address`.
common::Expected<Instruction, DecodeError> decode(std::span<const std::uint8_t> code, std::uintptr_t address);

}  // namespace hooking
