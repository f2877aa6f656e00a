#pragma once

// Zydis, the independent decoder the hooking facility is checked against.

#include <Zydis/Zydis.h>

#include <cstdint>
#include <optional>
#include <span>

namespace fuzz {

struct ZydisDecoded {
  ZyanStatus status = ZYAN_STATUS_SUCCESS;
  ZydisDecodedInstruction instruction{};
  ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT]{};

  bool valid() const { return ZYAN_SUCCESS(status); }
  bool truncated() const { return status == ZYDIS_STATUS_NO_MORE_DATA; }

  // Where the relative branch or the RIP-relative operand reaches, for code
  // at `address`; nothing when the instruction has neither.
  std::optional<std::uintptr_t> branch_target(std::uintptr_t address) const {
    for (std::uint8_t i = 0; i < instruction.operand_count; ++i) {
      const ZydisDecodedOperand& operand = operands[i];
      if (operand.type != ZYDIS_OPERAND_TYPE_IMMEDIATE || !operand.imm.is_relative) continue;
      ZyanU64 target = 0;
      if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&instruction, &operand, address, &target))) return target;
    }
    return std::nullopt;
  }
  std::optional<std::uintptr_t> rip_operand(std::uintptr_t address) const {
    for (std::uint8_t i = 0; i < instruction.operand_count; ++i) {
      const ZydisDecodedOperand& operand = operands[i];
      if (operand.type != ZYDIS_OPERAND_TYPE_MEMORY ||
          (operand.mem.base != ZYDIS_REGISTER_RIP && operand.mem.base != ZYDIS_REGISTER_EIP))
        continue;
      ZyanU64 target = 0;
      if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&instruction, &operand, address, &target))) return target;
    }
    return std::nullopt;
  }
};

class ZydisOracle {
 public:
  ZydisOracle() { ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64); }

  // Zydis also decodes Knights Corner's instructions (the MVEX encoding,
  // and that coprocessor's mask branches at VEX 0F 84 and 85), which no PC
  // runs: they are undefined here.
  ZydisDecoded decode(std::span<const std::uint8_t> code) const {
    ZydisDecoded decoded;
    decoded.status =
        ZydisDecoderDecodeFull(&decoder_, code.data(), code.size(), &decoded.instruction, decoded.operands);
    if (decoded.valid() &&
        (decoded.instruction.encoding == ZYDIS_INSTRUCTION_ENCODING_MVEX ||
         decoded.instruction.mnemonic == ZYDIS_MNEMONIC_JKZD || decoded.instruction.mnemonic == ZYDIS_MNEMONIC_JKNZD)) {
      decoded.status = ZYDIS_STATUS_DECODING_ERROR;
    }
    return decoded;
  }

 private:
  ZydisDecoder decoder_;
};

}  // namespace fuzz
