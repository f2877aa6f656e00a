#include "hooking/trampoline.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace hooking {
namespace {

// How one copied instruction is written into the trampoline. Branches that
// leave the copied bytes jump or call through an 8-byte absolute address
// kept after the code; branches between copied instructions are re-aimed at
// the copy.
enum class Form : std::uint8_t {
  Copy,
  RipRelative,   // copied, with its displacement rewritten
  JmpInside,     // E9 rel32
  JmpAbsolute,   // FF 25 [rip + address]
  JccInside,     // 0F 8x rel32
  JccAbsolute,   // the inverted condition jumps over FF 25 [rip + address]
  CallInside,    // E8 rel32
  CallAbsolute,  // FF 15 [rip + address]
  LoopInside,    // copied, with its rel8 re-aimed
};

constexpr std::size_t absolute_jump_size = 6;  // FF 25 disp32
constexpr std::size_t jump_back_size = 5;      // E9 rel32
constexpr std::size_t address_size = 8;

bool uses_address(Form form) {
  return form == Form::JmpAbsolute || form == Form::JccAbsolute || form == Form::CallAbsolute;
}

std::size_t length_of(Form form, const Instruction& instruction) {
  switch (form) {
    case Form::Copy:
    case Form::RipRelative:
    case Form::LoopInside: return instruction.length;
    case Form::JmpInside:
    case Form::CallInside: return 5;
    case Form::JccInside:
    case Form::JmpAbsolute:
    case Form::CallAbsolute: return 6;
    case Form::JccAbsolute: return 2 + absolute_jump_size;
  }
  return instruction.length;
}

bool lands_inside(const TrampolinePlan& plan, std::uintptr_t target) {
  return target >= plan.source && target - plan.source < plan.copied_size;
}

// Bytes that the patch overwrites but the trampoline does not hold: padding
// after a copied ret or jmp, and with a hot patch the padding above the
// target. Once the hook is enabled they are part of the patch.
bool lands_in_overwritten_padding(const TrampolinePlan& plan, std::uintptr_t target) {
  const std::uintptr_t begin = plan.hot_patch ? plan.source - patch_size : plan.source;
  return target >= begin && target - begin < plan.source + plan.patched_size - begin && !lands_inside(plan, target);
}

common::Expected<Form, HookError> form_of(const TrampolinePlan& plan, const CopiedInstruction& copied) {
  const Instruction& instruction = copied.decoded;
  const std::uintptr_t address = plan.source + copied.source_offset;
  if (instruction.branch == BranchKind::None) {
    return instruction.rip_displacement_offset ? Form::RipRelative : Form::Copy;
  }
  const bool inside = lands_inside(plan, instruction.branch_target);
  if ((inside && !plan.trampoline_offset(instruction.branch_target - plan.source)) ||
      lands_in_overwritten_padding(plan, instruction.branch_target)) {
    return common::Unexpected{HookError{HookError::Kind::UnsupportedBranch, address}};
  }
  switch (instruction.branch) {
    case BranchKind::Jmp: return inside ? Form::JmpInside : Form::JmpAbsolute;
    case BranchKind::Jcc: return inside ? Form::JccInside : Form::JccAbsolute;
    case BranchKind::Call: return inside ? Form::CallInside : Form::CallAbsolute;
    case BranchKind::LoopOrJrcxz:
      if (inside) return Form::LoopInside;
      break;
    case BranchKind::None:
    case BranchKind::Xbegin: break;
  }
  return common::Unexpected{HookError{HookError::Kind::UnsupportedBranch, address}};
}

bool is_padding(std::uint8_t byte) { return byte == 0xCC || byte == 0x90; }

void write32(std::span<std::uint8_t> out, std::size_t at, std::int32_t value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}

// The rel32 from the end of an instruction at `from_end` to `to`, when it
// fits. A displacement that would reach only by wrapping around either end
// of the address space is no reach: no user memory lies there, and the
// plan's window, one range of addresses, holds no such start either.
std::optional<std::int32_t> relative(std::uintptr_t from_end, std::uintptr_t to) {
  constexpr std::uintptr_t forwards = std::numeric_limits<std::int32_t>::max();
  constexpr std::uintptr_t backwards = std::uintptr_t{1} << 31;
  if (to >= from_end ? to - from_end > forwards : from_end - to > backwards) return std::nullopt;
  return static_cast<std::int32_t>(static_cast<std::int64_t>(to - from_end));
}

std::int32_t read_displacement(std::span<const std::uint8_t> code, std::size_t at) {
  std::int32_t value = 0;
  std::memcpy(&value, code.data() + at, sizeof value);
  return value;
}

// Where the data of a RIP-relative operand lies.
std::uintptr_t operand_address(const TrampolinePlan& plan, const CopiedInstruction& copied,
                               std::span<const std::uint8_t> code) {
  const std::int32_t displacement =
      read_displacement(code, copied.source_offset + *copied.decoded.rip_displacement_offset);
  return plan.source + copied.source_offset + copied.decoded.length +
         static_cast<std::uintptr_t>(static_cast<std::int64_t>(displacement));
}

// Narrows the plan's window to the starts from which the copied instruction,
// ending `end_offset` bytes into the trampoline, still reaches `operand`: its
// end must lie in [operand - INT32_MAX, operand + 2^31]. Saturating, since
// the operand may lie near either end of the address space.
void keep_in_reach(TrampolinePlan& plan, std::uintptr_t operand, std::size_t end_offset) {
  constexpr std::uintptr_t max = std::numeric_limits<std::uintptr_t>::max();
  constexpr std::uintptr_t below = std::numeric_limits<std::int32_t>::max();
  constexpr std::uintptr_t above = std::uintptr_t{1} << 31;
  const std::uintptr_t lowest_end = operand > below ? operand - below : 0;
  const std::uintptr_t highest_end = operand <= max - above ? operand + above : max;
  plan.lowest = std::max(plan.lowest, lowest_end > end_offset ? lowest_end - end_offset : 0);
  plan.highest = std::min(plan.highest, highest_end - end_offset);
}

}  // namespace

std::optional<std::size_t> TrampolinePlan::trampoline_offset(std::size_t source_offset) const {
  for (const CopiedInstruction& copied : instructions) {
    if (copied.source_offset == source_offset) return copied.trampoline_offset;
  }
  return std::nullopt;
}

namespace {

// The plan for a patch over the first `patched_size` bytes at `address`.
common::Expected<TrampolinePlan, HookError> plan_for(std::span<const std::uint8_t> code, std::uintptr_t address,
                                                     std::size_t patched_size, bool hot_patch) {
  TrampolinePlan plan;
  plan.source = address;
  plan.hot_patch = hot_patch;
  plan.patched_size = patched_size;

  std::size_t offset = 0;
  while (offset < patched_size) {
    const std::uintptr_t at = address + offset;
    const auto decoded = decode(code.subspan(offset), at);
    if (!decoded) return common::Unexpected{HookError{HookError::Kind::UnsupportedInstruction, at}};
    plan.instructions.push_back({*decoded, static_cast<std::uint8_t>(offset), 0, 0});
    offset += decoded->length;
    if (decoded->ends_flow) {
      plan.jumps_back = false;
      if (offset >= patched_size) break;
      // The patch may overwrite only padding after the function's last instruction.
      if (code.size() < patched_size ||
          !std::all_of(code.begin() + static_cast<std::ptrdiff_t>(offset),
                       code.begin() + static_cast<std::ptrdiff_t>(patched_size), is_padding)) {
        return common::Unexpected{HookError{HookError::Kind::FunctionTooShort, at}};
      }
      break;
    }
  }
  plan.copied_size = offset;

  std::size_t position = 0;
  std::size_t addresses = 0;
  for (CopiedInstruction& copied : plan.instructions) {
    const auto form = form_of(plan, copied);
    if (!form) return common::Unexpected{form.error()};
    copied.trampoline_offset = static_cast<std::uint8_t>(position);
    copied.trampoline_length = static_cast<std::uint8_t>(length_of(*form, copied.decoded));
    position += copied.trampoline_length;
    if (uses_address(*form)) ++addresses;
    if (*form == Form::RipRelative) keep_in_reach(plan, operand_address(plan, copied, code), position);
  }
  plan.code_size = position;
  if (plan.jumps_back) {
    plan.code_size += jump_back_size;
    keep_in_reach(plan, address + plan.copied_size, plan.code_size);
  }
  const std::size_t addresses_offset = (plan.code_size + address_size - 1) / address_size * address_size;
  plan.size = addresses_offset + addresses * address_size;
  return plan;
}

}  // namespace

common::Expected<TrampolinePlan, HookError> plan_trampoline(std::span<const std::uint8_t> code, std::uintptr_t address,
                                                            std::span<const std::uint8_t> above) {
  auto plan = plan_for(code, address, patch_size, false);
  if (plan || plan.error().kind != HookError::Kind::FunctionTooShort) return plan;
  // Too short for the jump, but with padding above it: the jump goes there.
  if (address < patch_size || above.size() < patch_size ||
      !std::all_of(above.end() - static_cast<std::ptrdiff_t>(patch_size), above.end(), is_padding)) {
    return plan;
  }
  auto hot = plan_for(code, address, short_jump_size, true);
  return hot ? hot : plan;
}

std::optional<std::uintptr_t> find_branch_into_patch(const TrampolinePlan& plan, std::span<const std::uint8_t> function,
                                                     std::uintptr_t begin) {
  for (std::size_t offset = 0; offset < function.size();) {
    const std::uintptr_t at = begin + offset;
    const auto decoded = decode(function.subspan(offset), at);
    if (!decoded) {
      ++offset;
      continue;
    }
    const std::uintptr_t to = decoded->branch_target;
    if (decoded->branch != BranchKind::None && !lands_inside(plan, at) && to > plan.source &&
        to - plan.source < plan.patched_size) {
      return at;
    }
    offset += decoded->length;
  }
  return std::nullopt;
}

namespace {

// The unwind operations of Windows x64 (UNWIND_CODE.UnwindOp).
constexpr std::uint8_t uwop_push_nonvol = 0;
constexpr std::uint8_t uwop_alloc_large = 1;
constexpr std::uint8_t uwop_alloc_small = 2;
constexpr std::uint8_t uwop_set_fpreg = 3;
constexpr std::uint8_t rbp = 5;

// One instruction's effect on the stack, as unwind codes: slots of two
// bytes, the first of which names the operation.
struct StackEffect {
  std::uint8_t operation;
  std::uint8_t info;
  std::uint32_t size = 0;  // for an allocation of more than 128 bytes
};

std::optional<StackEffect> allocation(std::uint64_t size) {
  if (size == 0 || size > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (size % 8 == 0 && size <= 128) return StackEffect{uwop_alloc_small, static_cast<std::uint8_t>(size / 8 - 1)};
  if (size % 8 == 0 && size / 8 <= std::numeric_limits<std::uint16_t>::max()) {
    return StackEffect{uwop_alloc_large, 0, static_cast<std::uint32_t>(size / 8)};
  }
  return StackEffect{uwop_alloc_large, 1, static_cast<std::uint32_t>(size)};
}

// How the instruction at the start of `bytes` (`length` bytes) moves rsp,
// for the forms a prologue uses.
std::optional<StackEffect> stack_effect(std::span<const std::uint8_t> bytes, std::size_t length) {
  std::size_t at = 0;
  std::uint8_t rex = 0;
  if (length > 1 && (bytes[0] & 0xF0) == 0x40) rex = bytes[at++];
  const std::uint8_t opcode = bytes[at];
  const std::size_t rest = length - at;
  if (opcode >= 0x50 && opcode <= 0x57 && rest == 1) {
    return StackEffect{uwop_push_nonvol, static_cast<std::uint8_t>((opcode - 0x50) | ((rex & 1) << 3))};
  }
  if ((opcode == 0x6A || opcode == 0x68 || opcode == 0x9C) && rex == 0) return allocation(8);
  if (opcode == 0xFF && rest >= 2 && ((bytes[at + 1] >> 3) & 7) == 6) return allocation(8);
  if (rex != 0x48 || rest < 2) return std::nullopt;
  const std::uint8_t modrm = bytes[at + 1];
  // sub rsp, imm8 / imm32
  if (opcode == 0x83 && modrm == 0xEC && rest == 3 && static_cast<std::int8_t>(bytes[at + 2]) > 0) {
    return allocation(bytes[at + 2]);
  }
  if (opcode == 0x81 && modrm == 0xEC && rest == 6) {
    std::int32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 2, sizeof size);
    if (size > 0) return allocation(static_cast<std::uint64_t>(size));
    return std::nullopt;
  }
  // mov rbp, rsp in either encoding
  if (((opcode == 0x89 && modrm == 0xE5) || (opcode == 0x8B && modrm == 0xEC)) && rest == 2) {
    return StackEffect{uwop_set_fpreg, 0};
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::uint8_t> trampoline_unwind_info(const TrampolinePlan& plan, std::span<const std::uint8_t> code) {
  struct Code {
    std::uint8_t end;  // trampoline offset after the instruction
    StackEffect effect;
  };
  std::vector<Code> codes;
  for (const CopiedInstruction& copied : plan.instructions) {
    const auto effect = stack_effect(code.subspan(copied.source_offset), copied.decoded.length);
    if (effect)
      codes.push_back({static_cast<std::uint8_t>(copied.trampoline_offset + copied.trampoline_length), *effect});
  }
  if (codes.empty()) return {};

  // The header, then the codes, the last operation first, padded to an even
  // number of slots.
  std::vector<std::uint8_t> info{1, codes.back().end, 0, 0};
  for (auto code_it = codes.rbegin(); code_it != codes.rend(); ++code_it) {
    const StackEffect& effect = code_it->effect;
    info.push_back(code_it->end);
    info.push_back(static_cast<std::uint8_t>(effect.operation | (effect.info << 4)));
    if (effect.operation == uwop_alloc_large) {
      const std::size_t slots = effect.info == 0 ? 1 : 2;
      for (std::size_t slot = 0; slot < slots; ++slot) {
        info.push_back(static_cast<std::uint8_t>(effect.size >> (16 * slot)));
        info.push_back(static_cast<std::uint8_t>(effect.size >> (16 * slot + 8)));
      }
    }
    if (effect.operation == uwop_set_fpreg) info[3] = rbp;
  }
  info[2] = static_cast<std::uint8_t>((info.size() - 4) / 2);
  if (info.size() % 4 != 0) info.insert(info.end(), 2, 0);
  return info;
}

common::Expected<void, HookError> build_trampoline(const TrampolinePlan& plan, std::span<const std::uint8_t> code,
                                                   std::uintptr_t trampoline, std::span<std::uint8_t> out) {
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(plan.size), std::uint8_t{0xCC});
  std::size_t next_address = (plan.code_size + address_size - 1) / address_size * address_size;

  // FF /op [rip + the next 8-byte address], which holds `target`.
  const auto write_absolute = [&](std::size_t at, std::uint8_t op, std::uintptr_t target) {
    out[at] = 0xFF;
    out[at + 1] = op;
    write32(out, at + 2, static_cast<std::int32_t>(next_address - (at + absolute_jump_size)));
    std::memcpy(out.data() + next_address, &target, address_size);
    next_address += address_size;
  };

  for (const CopiedInstruction& copied : plan.instructions) {
    const Instruction& instruction = copied.decoded;
    const std::uintptr_t address = plan.source + copied.source_offset;
    const std::size_t at = copied.trampoline_offset;
    const std::size_t end = at + copied.trampoline_length;
    const auto form = form_of(plan, copied);
    if (!form) return common::Unexpected{form.error()};
    // Branches between copied instructions keep their distance wherever the trampoline lies.
    const auto inside_distance = [&] {
      const std::size_t target = *plan.trampoline_offset(instruction.branch_target - plan.source);
      return static_cast<std::int32_t>(static_cast<std::int64_t>(target) - static_cast<std::int64_t>(end));
    };

    switch (*form) {
      case Form::Copy: std::memcpy(out.data() + at, code.data() + copied.source_offset, instruction.length); break;
      case Form::RipRelative: {
        std::memcpy(out.data() + at, code.data() + copied.source_offset, instruction.length);
        const auto displacement = relative(trampoline + end, operand_address(plan, copied, code));
        if (!displacement) return common::Unexpected{HookError{HookError::Kind::DisplacementOutOfRange, address}};
        write32(out, at + *instruction.rip_displacement_offset, *displacement);
        break;
      }
      case Form::LoopInside: {
        std::memcpy(out.data() + at, code.data() + copied.source_offset, instruction.length);
        const std::int32_t distance = inside_distance();
        if (distance < std::numeric_limits<std::int8_t>::min() || distance > std::numeric_limits<std::int8_t>::max()) {
          return common::Unexpected{HookError{HookError::Kind::UnsupportedBranch, address}};
        }
        out[at + instruction.branch_displacement_offset] = static_cast<std::uint8_t>(distance);
        break;
      }
      case Form::JmpInside:
        out[at] = 0xE9;
        write32(out, at + 1, inside_distance());
        break;
      case Form::CallInside:
        out[at] = 0xE8;
        write32(out, at + 1, inside_distance());
        break;
      case Form::JccInside:
        out[at] = 0x0F;
        out[at + 1] = static_cast<std::uint8_t>(0x80 | instruction.condition);
        write32(out, at + 2, inside_distance());
        break;
      case Form::JmpAbsolute: write_absolute(at, 0x25, instruction.branch_target); break;
      case Form::CallAbsolute: write_absolute(at, 0x15, instruction.branch_target); break;
      case Form::JccAbsolute:
        // Conditions come in pairs that differ in the lowest bit.
        out[at] = static_cast<std::uint8_t>(0x70 | (instruction.condition ^ 1));
        out[at + 1] = static_cast<std::uint8_t>(absolute_jump_size);
        write_absolute(at + 2, 0x25, instruction.branch_target);
        break;
    }
  }
  if (plan.jumps_back) {
    const std::size_t at = plan.code_size - jump_back_size;
    const auto distance = relative(trampoline + plan.code_size, plan.source + plan.copied_size);
    if (!distance) return common::Unexpected{HookError{HookError::Kind::DisplacementOutOfRange, plan.source}};
    out[at] = 0xE9;
    write32(out, at + 1, *distance);
  }
  return {};
}

}  // namespace hooking
