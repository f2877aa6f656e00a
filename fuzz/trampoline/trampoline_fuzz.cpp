// The trampoline builder on arbitrary code at an arbitrary address, placed
// anywhere in the window its plan allows. An input is the target's address
// (8 bytes), where in the window the trampoline lies (8 bytes), how many of
// the bytes above the target are known (1 byte, modulo 16), those bytes,
// then the code. The bytes above, the code and the trampoline each have an
// allocation of exactly their size, so a read or write past any of them is
// caught. Every copied instruction must reach what the original reaches, and
// the trampoline ends in a jump to the rest of the target.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "hooking/trampoline.h"
#include "zydis_oracle.h"

namespace fuzz {
namespace {

using hooking::TrampolinePlan;

std::uint64_t read64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

class Checker {
 public:
  Checker(const TrampolinePlan& plan, std::span<const std::uint8_t> code, std::uintptr_t trampoline,
          std::span<const std::uint8_t> out, const ZydisOracle& zydis)
      : plan_(plan), code_(code), trampoline_(trampoline), out_(out), zydis_(zydis) {}

  void check_all() {
    std::size_t source_offset = 0;
    std::size_t trampoline_offset = 0;
    for (const hooking::CopiedInstruction& copied : plan_.instructions) {
      check(copied.source_offset == source_offset && copied.trampoline_offset == trampoline_offset,
            [&] { return "instructions not laid end to end" + where(); });
      check_instruction(copied);
      source_offset += copied.decoded.length;
      trampoline_offset += copied.trampoline_length;
    }
    check(source_offset == plan_.copied_size && source_offset <= code_.size(), [&] { return "copied size" + where(); });
    check(plan_.copied_size >= plan_.patched_size || !plan_.jumps_back,
          [&] { return "fewer bytes copied than the patch overwrites" + where(); });
    if (plan_.jumps_back) {
      check(plan_.code_size == trampoline_offset + 5, [&] { return "no room for the jump back" + where(); });
      const ZydisDecoded back = decode_at(trampoline_offset);
      check(back.valid() && back.instruction.mnemonic == ZYDIS_MNEMONIC_JMP &&
                back.branch_target(trampoline_ + trampoline_offset) == plan_.source + plan_.copied_size,
            [&] { return "the trampoline does not end in a jump to the rest of the target" + where(); });
    } else {
      check(!plan_.instructions.empty() && plan_.instructions.back().decoded.ends_flow,
            [&] { return "no jump back, yet the copied code does not end the function" + where(); });
    }
  }

 private:
  std::string where() const {
    return " for " + hex(code_.data(), std::min<std::size_t>(code_.size(), 32)) + " at " +
           std::to_string(plan_.source) + ", trampoline at " + std::to_string(trampoline_) + ": " +
           hex(out_.data(), out_.size());
  }

  // The trampoline's code from `trampoline_offset` on.
  ZydisDecoded decode_at(std::size_t trampoline_offset) const {
    return zydis_.decode(out_.first(plan_.code_size).subspan(std::min(trampoline_offset, plan_.code_size)));
  }

  // Where an absolute jump or call through an address kept in the
  // trampoline goes.
  std::optional<std::uintptr_t> kept_address(const ZydisDecoded& decoded, std::uintptr_t address) const {
    const std::optional<std::uintptr_t> slot = decoded.rip_operand(address);
    if (!slot || *slot < trampoline_ || out_.size() < 8 || *slot - trampoline_ > out_.size() - 8) return std::nullopt;
    return read64(out_.data() + (*slot - trampoline_));
  }

  // Where the original's branch target is in the trampoline, when the
  // target is a copied instruction.
  std::uintptr_t rebased(std::uintptr_t target) const {
    if (target < plan_.source || target - plan_.source >= plan_.copied_size) return target;
    const std::optional<std::size_t> offset = plan_.trampoline_offset(target - plan_.source);
    check(offset.has_value(),
          [&] { return "a branch into the middle of a copied instruction was accepted" + where(); });
    return trampoline_ + *offset;
  }

  void check_instruction(const hooking::CopiedInstruction& copied) {
    const std::uintptr_t original_address = plan_.source + copied.source_offset;
    const std::uintptr_t copy_address = trampoline_ + copied.trampoline_offset;
    const ZydisDecoded original = zydis_.decode(code_.subspan(copied.source_offset, copied.decoded.length));
    const ZydisDecoded copy = decode_at(copied.trampoline_offset);
    const auto fault = [&](const char* what) {
      return [&, what] {
        return std::string(what) + " (the instruction at offset " + std::to_string(copied.source_offset) + ")" +
               where();
      };
    };
    const std::span<const std::uint8_t> original_bytes = code_.subspan(copied.source_offset, copied.decoded.length);
    const std::span<const std::uint8_t> copy_bytes = out_.subspan(copied.trampoline_offset, copied.trampoline_length);

    if (copied.decoded.branch == hooking::BranchKind::None && !copied.decoded.rip_displacement_offset) {
      check(std::equal(original_bytes.begin(), original_bytes.end(), copy_bytes.begin(), copy_bytes.end()),
            fault("an instruction copied with other bytes"));
      return;
    }
    // An instruction Zydis rejects (the decoder takes some on purpose) is
    // checked only for its length.
    if (!original.valid()) return;
    check(copy.valid(), fault("a copy Zydis rejects"));

    if (const std::optional<std::uintptr_t> operand = original.rip_operand(original_address)) {
      check(copy.instruction.length == copied.trampoline_length &&
                copy.instruction.mnemonic == original.instruction.mnemonic && copy.rip_operand(copy_address) == operand,
            fault("a RIP-relative operand that the copy does not reach"));
      return;
    }
    const std::optional<std::uintptr_t> target = original.branch_target(original_address);
    check(target.has_value(), fault("a branch without a target"));
    const std::uintptr_t expected = rebased(*target);

    std::optional<std::uintptr_t> reached = copy.branch_target(copy_address);
    if (!reached) reached = kept_address(copy, copy_address);
    if (copied.decoded.branch == hooking::BranchKind::Jcc) {
      // Zydis's opcode of a Jcc is 7x or 0F 8x: the condition is its low nibble.
      const int condition = original.instruction.opcode & 0x0F;
      const int copied_condition = copy.instruction.opcode & 0x0F;
      if (copied.trampoline_length == 8) {
        // The inverted condition jumps over an absolute jump to the target.
        const ZydisDecoded jump = decode_at(copied.trampoline_offset + 2);
        check(copy.instruction.length == 2 && copied_condition == (condition ^ 1) &&
                  copy.branch_target(copy_address) == copy_address + 8 && jump.valid() &&
                  jump.instruction.mnemonic == ZYDIS_MNEMONIC_JMP,
              fault("a conditional branch whose copy does not skip an absolute jump on the inverted condition"));
        reached = kept_address(jump, copy_address + 2);
      } else {
        check(copy.instruction.length == copied.trampoline_length && copied_condition == condition &&
                  copy.instruction.mnemonic == original.instruction.mnemonic,
              fault("a conditional branch copied with another condition or length"));
      }
    } else {
      check(copy.instruction.length == copied.trampoline_length &&
                copy.instruction.mnemonic == original.instruction.mnemonic,
            fault("a branch copied as another kind or length"));
    }
    check(reached == expected, fault("a branch whose copy does not reach the original's target"));
  }

  const TrampolinePlan& plan_;
  std::span<const std::uint8_t> code_;
  std::uintptr_t trampoline_;
  std::span<const std::uint8_t> out_;
  const ZydisOracle& zydis_;
};

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ZydisOracle zydis;
  if (size < 17) return -1;
  const std::uintptr_t address = fuzz::read64(data);
  const std::uint64_t placement = fuzz::read64(data + 8);
  const std::size_t above_size = std::min<std::size_t>(data[16] % 16, size - 17);
  const std::vector<std::uint8_t> above(data + 17, data + 17 + above_size);
  const std::vector<std::uint8_t> code(data + 17 + above_size, data + size);

  const auto plan = hooking::plan_trampoline(code, address, above);
  if (!plan) return 0;
  // A hot patch only where the patch fits in the padding above.
  const bool padding_above = address >= hooking::patch_size && above.size() >= hooking::patch_size &&
                             std::all_of(above.end() - hooking::patch_size, above.end(),
                                         [](std::uint8_t byte) { return byte == 0xCC || byte == 0x90; });
  fuzz::check(
      plan->hot_patch ? padding_above && plan->patched_size == hooking::short_jump_size
                      : plan->patched_size == hooking::patch_size,
      [&] { return "a hot patch without padding above, or a patch of another size, for " + fuzz::hex(data, size); });
  // Anywhere in the window, its ends included, where the trampoline's memory
  // does not wrap around the end of the address space.
  const std::uintptr_t highest = std::min<std::uintptr_t>(plan->highest, UINTPTR_MAX - plan->size);
  if (plan->lowest > highest) return 0;
  // The placement's low two bits choose near which end of the window, where
  // reach is tightest, or anywhere in it.
  const std::uint64_t span = highest - plan->lowest;
  const std::uint64_t distance = placement >> 2;
  std::uintptr_t trampoline = 0;
  switch (placement & 3) {
    case 0: trampoline = plan->lowest + std::min<std::uint64_t>(distance % 256, span); break;
    case 1: trampoline = highest - std::min<std::uint64_t>(distance % 256, span); break;
    default: trampoline = plan->lowest + (span == UINT64_MAX ? distance : distance % (span + 1)); break;
  }

  std::vector<std::uint8_t> out(plan->size);
  const auto built = hooking::build_trampoline(*plan, code, trampoline, out);
  if (!built) {
    // Within the window every operand is in reach: only a loop or jrcxz whose
    // short jump cannot span the rebuilt code may still be refused.
    fuzz::check(built.error().kind == hooking::HookError::Kind::UnsupportedBranch,
                [&] { return hooking::describe(built.error()) + " for a trampoline inside the plan's window"; });
    return 0;
  }
  fuzz::Checker(*plan, code, trampoline, out, zydis).check_all();
  return 0;
}
