#include "hooking/decoder.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace hooking {
namespace {

// What follows an opcode byte.
enum class Form : std::uint8_t {
  None,
  ModRM,
  ModRMRegister,  // mov to or from control/debug registers: mod is ignored, never a displacement
  ModRMImm8,
  ModRMImmZ,  // imm16 with 66, imm32 otherwise
  ModRMImm32,
  Imm8,
  Imm16,
  ImmZ,
  ImmV,   // B8+r: imm64 with REX.W, imm16 with 66, imm32 otherwise
  Moffs,  // A0-A3: an absolute address of the address size
  Rel8,
  Rel32,
  Prefix,
  Rex,
  Special,  // decided by the opcode's own code below
  Invalid,  // not valid in long mode
};

using OpcodeMap = std::array<Form, 256>;

consteval Form form_of(char letter) {
  switch (letter) {
    case '.': return Form::None;
    case 'M': return Form::ModRM;
    case 'R': return Form::ModRMRegister;
    case 'B': return Form::ModRMImm8;
    case 'Z': return Form::ModRMImmZ;
    case 'b': return Form::Imm8;
    case 'w': return Form::Imm16;
    case 'z': return Form::ImmZ;
    case 'v': return Form::ImmV;
    case 'o': return Form::Moffs;
    case 'j': return Form::Rel8;
    case 'J': return Form::Rel32;
    case 'p': return Form::Prefix;
    case 'r': return Form::Rex;
    case '*': return Form::Special;
    case 'x': return Form::Invalid;
    default: throw "unknown letter in an opcode map";
  }
}

// A map is written as 16 rows of 16 letters, one per opcode.
consteval OpcodeMap parse_map(std::string_view grid) {
  OpcodeMap map{};
  std::size_t opcode = 0;
  for (char letter : grid) {
    if (letter == ' ') continue;
    if (opcode == map.size()) throw "an opcode map lists more than 256 opcodes";
    map[opcode++] = form_of(letter);
  }
  if (opcode != map.size()) throw "an opcode map lists fewer than 256 opcodes";
  return map;
}

constexpr OpcodeMap one_byte_map = parse_map(
    //  0 1 2 3 4 5 6 7 8 9 A B C D E F
    "   M M M M b z x x M M M M b z x *"  // 0
    "   M M M M b z x x M M M M b z x x"  // 1
    "   M M M M b z p x M M M M b z p x"  // 2
    "   M M M M b z p x M M M M b z p x"  // 3
    "   r r r r r r r r r r r r r r r r"  // 4
    "   . . . . . . . . . . . . . . . ."  // 5
    "   x x * M p p p p z Z b B . . . ."  // 6
    "   j j j j j j j j j j j j j j j j"  // 7
    "   B Z x B M M M M M M M M M M M *"  // 8
    "   . . . . . . . . . . x . . . . ."  // 9
    "   o o o o . . . . b z . . . . . ."  // A
    "   b b b b b b b b v v v v v v v v"  // B
    "   B B w . * * B * * . w . . b x ."  // C
    "   M M M M x x x . M M M M M M M M"  // D
    "   j j j j b b b b J J x j . . . ."  // E
    "   p . p p . . * * . . . . . . M *"  // F
);

constexpr OpcodeMap two_byte_map = parse_map(
    //  0 1 2 3 4 5 6 7 8 9 A B C D E F
    "   M M M M x . . . . . x . x M . *"  // 0
    "   M M M M M M M M M M M M M M M M"  // 1
    "   R R R R x x x x M M M M M M M M"  // 2
    "   . . . . . . x . * x * x x x x x"  // 3
    "   M M M M M M M M M M M M M M M M"  // 4
    "   M M M M M M M M M M M M M M M M"  // 5
    "   M M M M M M M M M M M M M M M M"  // 6
    "   B B B B M M M . * M x x M M M M"  // 7
    "   J J J J J J J J J J J J J J J J"  // 8
    "   M M M M M M M M M M M M M M M M"  // 9
    "   . . . M B M x x . . . M B M M M"  // A
    "   M M M M M M M M M M B M M M M M"  // B
    "   M M B M B B B M . . . . . . . ."  // C
    "   M M M M M M M M M M M M M M M M"  // D
    "   M M M M M M M M M M M M M M M M"  // E
    "   M M M M M M M M M M M M M M M M"  // F
);

// Map 1 (0F) of VEX and EVEX: every opcode has a ModRM byte but vzeroupper/
// vzeroall; these take an imm8.
Form vex_map1_form(std::uint8_t opcode) {
  switch (opcode) {
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
    case 0xC2:
    case 0xC4:
    case 0xC5:
    case 0xC6: return Form::ModRMImm8;
    default: return Form::ModRM;
  }
}

// Reads one instruction. Reading past the end of the bytes or past the
// longest possible instruction records the first such error and yields
// zeros, so the decoding code reads straight through and the error is
// reported once at the end.
class InstructionReader {
 public:
  InstructionReader(std::span<const std::uint8_t> code, std::uintptr_t address) : code_(code), address_(address) {}

  common::Expected<Instruction, DecodeError> decode() {
    read_prefixes();
    const Form form = decode_opcode();
    if (form == Form::Invalid) return fail(DecodeError::Invalid);
    read_operands(form);
    if (error_) return common::Unexpected{*error_};
    instruction_.length = static_cast<std::uint8_t>(position_);
    if (instruction_.branch != BranchKind::None) {
      instruction_.branch_target = address_ + position_ + branch_displacement();
    }
    return instruction_;
  }

 private:
  // xbegin is exactly C7 F8: /7 with mod 3 and rm 0.
  static constexpr std::uint8_t xbegin_modrm = 0xF8;

  common::Unexpected<DecodeError> fail(DecodeError error) const { return common::Unexpected{error_.value_or(error)}; }

  void require(std::size_t count) {
    if (error_) return;
    if (position_ + count > max_instruction_length) {
      error_ = DecodeError::Invalid;
    } else if (position_ + count > code_.size()) {
      error_ = DecodeError::Truncated;
    }
  }

  std::uint8_t next() {
    require(1);
    if (error_) return 0;
    return code_[position_++];
  }

  void skip(std::size_t count) {
    require(count);
    if (!error_) position_ += count;
  }

  void read_prefixes() {
    for (;;) {
      if (position_ >= code_.size() || position_ >= max_instruction_length) return;
      const std::uint8_t byte = code_[position_];
      const Form form = one_byte_map[byte];
      if (form == Form::Rex) {
        rex_ = byte;
      } else if (form == Form::Prefix) {
        rex_ = 0;  // a REX that a legacy prefix follows has no effect
        operand_size_prefix_ |= byte == 0x66;
        address_size_prefix_ |= byte == 0x67;
        repeat_prefix_ |= byte == 0xF2 || byte == 0xF3;
        lock_prefix_ |= byte == 0xF0;
      } else {
        return;
      }
      ++position_;
    }
  }

  bool rex_w() const { return (rex_ & 0x08) != 0; }
  std::size_t operand_size_z() const { return operand_size_prefix_ && !rex_w() ? 2 : 4; }

  Form decode_opcode() {
    opcode_ = next();
    const Form form = one_byte_map[opcode_];
    if (form != Form::Special) {
      note_one_byte_control_flow(form);
      return form;
    }
    switch (opcode_) {
      case 0x0F: return decode_two_byte_opcode();
      case 0xC5: return decode_vex2();
      case 0xC4: return decode_vex3();
      case 0x62: return decode_evex();
      case 0x8F: return decode_pop_or_xop();
      case 0xC8:  // enter imm16, imm8
        skip(3);
        return Form::None;
      case 0xF6:
      case 0xF7: {
        // Group 3: only test (/0, and its alias /1) has an immediate.
        const std::uint8_t reg = read_modrm(next());
        if (reg <= 1) skip(opcode_ == 0xF6 ? 1 : operand_size_z());
        return Form::None;
      }
      case 0xC7: {
        // mov r/m, immZ; its encoding C7 F8 is xbegin, whose immediate is
        // the relative address of the abort handler.
        const std::uint8_t modrm = next();
        read_modrm(modrm);
        if (modrm == xbegin_modrm) {
          instruction_.branch = BranchKind::Xbegin;
          mark_branch_displacement(operand_size_z());
        }
        skip(operand_size_z());
        return Form::None;
      }
      case 0xFF: {
        // Group 5: /4 and /5 are indirect jumps.
        const std::uint8_t reg = read_modrm(next());
        instruction_.ends_flow = reg == 4 || reg == 5;
        return Form::None;
      }
      default: return Form::Invalid;
    }
  }

  void note_one_byte_control_flow(Form form) {
    if (form == Form::Rel8 || form == Form::Rel32) {
      if (opcode_ >= 0x70 && opcode_ <= 0x7F) {
        instruction_.branch = BranchKind::Jcc;
        instruction_.condition = opcode_ & 0x0F;
      } else if (opcode_ >= 0xE0 && opcode_ <= 0xE3) {
        instruction_.branch = BranchKind::LoopOrJrcxz;
      } else if (opcode_ == 0xE8) {
        instruction_.branch = BranchKind::Call;
      } else {
        instruction_.branch = BranchKind::Jmp;
      }
    }
    instruction_.ends_flow = opcode_ == 0xC2 || opcode_ == 0xC3 || opcode_ == 0xCA || opcode_ == 0xCB ||
                             opcode_ == 0xCF || opcode_ == 0xE9 || opcode_ == 0xEB;
  }

  Form decode_two_byte_opcode() {
    opcode_ = next();
    const Form form = two_byte_map[opcode_];
    if (form == Form::Rel32) {
      instruction_.branch = BranchKind::Jcc;
      instruction_.condition = opcode_ & 0x0F;
    }
    instruction_.ends_flow = opcode_ == 0x0B;  // ud2
    if (form != Form::Special) return form;
    switch (opcode_) {
      case 0x38:  // three-byte map 0F 38: no immediates
        next();
        return Form::ModRM;
      case 0x3A:  // three-byte map 0F 3A: an imm8 each
        next();
        return Form::ModRMImm8;
      case 0x0F:  // 3DNow!: the opcode is an imm8 after the operands
        return Form::ModRMImm8;
      case 0x78:  // vmread; with 66 or F2 extrq/insertq, which take two imm8
        read_modrm(next());
        if (operand_size_prefix_ || repeat_prefix_) skip(2);
        return Form::None;
      default: return Form::Invalid;
    }
  }

  // VEX, EVEX and XOP exclude the legacy prefixes they encode themselves.
  bool vector_prefix_allowed() const { return rex_ == 0 && !operand_size_prefix_ && !repeat_prefix_ && !lock_prefix_; }

  Form decode_vex2() {
    next();
    opcode_ = next();
    if (!vector_prefix_allowed()) return Form::Invalid;
    return opcode_ == 0x77 ? Form::None : vex_map1_form(opcode_);
  }

  Form decode_vex3() {
    const std::uint8_t map = next() & 0x1F;
    next();
    opcode_ = next();
    if (!vector_prefix_allowed()) return Form::Invalid;
    switch (map) {
      case 1: return opcode_ == 0x77 ? Form::None : vex_map1_form(opcode_);
      case 2: return Form::ModRM;
      case 3: return Form::ModRMImm8;
      default: return Form::Invalid;
    }
  }

  Form decode_evex() {
    const std::uint8_t p0 = next();
    const std::uint8_t p1 = next();
    next();
    opcode_ = next();
    if (!vector_prefix_allowed()) return Form::Invalid;
    if ((p0 & 0x08) != 0 || (p1 & 0x04) == 0) return Form::Invalid;  // reserved bits
    switch (p0 & 0x07) {
      case 1: return vex_map1_form(opcode_);
      case 2:
      case 5:
      case 6: return Form::ModRM;
      case 3: return Form::ModRMImm8;
      default: return Form::Invalid;
    }
  }

  // 8F /0 is pop; any other reg field makes the byte an XOP prefix whose
  // map (8 and up) overlaps the ModRM's reg field.
  Form decode_pop_or_xop() {
    const std::uint8_t byte = next();
    if ((byte & 0x38) == 0) {
      read_modrm(byte);
      return Form::None;
    }
    next();
    opcode_ = next();
    if (!vector_prefix_allowed()) return Form::Invalid;
    switch (byte & 0x1F) {
      case 0x08: return Form::ModRMImm8;
      case 0x09: return Form::ModRM;
      case 0x0A: return Form::ModRMImm32;
      default: return Form::Invalid;
    }
  }

  // Reads the SIB and displacement that a ModRM byte asks for; returns the
  // ModRM's reg field.
  std::uint8_t read_modrm(std::uint8_t modrm) {
    const std::uint8_t mod = modrm >> 6;
    const std::uint8_t rm = modrm & 0x07;
    if (mod != 3) {
      if (rm == 4) {
        const std::uint8_t base = next() & 0x07;
        if (mod == 0 && base == 5) skip(4);
      } else if (mod == 0 && rm == 5) {
        instruction_.rip_displacement_offset = static_cast<std::uint8_t>(position_);
        skip(4);
      }
      if (mod == 1) skip(1);
      if (mod == 2) skip(4);
    }
    return (modrm >> 3) & 0x07;
  }

  void read_operands(Form form) {
    switch (form) {
      case Form::None: return;
      case Form::ModRM: read_modrm(next()); return;
      case Form::ModRMRegister: next(); return;
      case Form::ModRMImm8:
        read_modrm(next());
        skip(1);
        return;
      case Form::ModRMImm32:
        read_modrm(next());
        skip(4);
        return;
      case Form::ModRMImmZ:
        read_modrm(next());
        skip(operand_size_z());
        return;
      case Form::Imm8: skip(1); return;
      case Form::Imm16: skip(2); return;
      case Form::ImmZ: skip(operand_size_z()); return;
      case Form::ImmV: skip(rex_w() ? 8 : operand_size_z()); return;
      case Form::Moffs: skip(address_size_prefix_ ? 4 : 8); return;
      case Form::Rel8:
        mark_branch_displacement(1);
        skip(1);
        return;
      // 66 does not shorten near branches in long mode.
      case Form::Rel32:
        mark_branch_displacement(4);
        skip(4);
        return;
      case Form::Prefix:
      case Form::Rex:
      case Form::Special:
      case Form::Invalid: error_ = error_.value_or(DecodeError::Invalid); return;
    }
  }

  void mark_branch_displacement(std::size_t size) {
    instruction_.branch_displacement_offset = static_cast<std::uint8_t>(position_);
    instruction_.branch_displacement_size = static_cast<std::uint8_t>(size);
  }

  std::uintptr_t branch_displacement() const {
    const std::uint8_t* bytes = code_.data() + instruction_.branch_displacement_offset;
    switch (instruction_.branch_displacement_size) {
      case 1: return static_cast<std::uintptr_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(bytes[0])));
      case 2: {
        const auto value = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
        return static_cast<std::uintptr_t>(static_cast<std::int64_t>(static_cast<std::int16_t>(value)));
      }
      default: {
        const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
                                    static_cast<std::uint32_t>(bytes[2]) << 16 |
                                    static_cast<std::uint32_t>(bytes[3]) << 24;
        return static_cast<std::uintptr_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
      }
    }
  }

  std::span<const std::uint8_t> code_;
  std::uintptr_t address_;
  std::size_t position_ = 0;
  std::optional<DecodeError> error_;
  Instruction instruction_;
  std::uint8_t opcode_ = 0;
  std::uint8_t rex_ = 0;
  bool operand_size_prefix_ = false;
  bool address_size_prefix_ = false;
  bool repeat_prefix_ = false;
  bool lock_prefix_ = false;
};

}  // namespace

common::Expected<Instruction, DecodeError> decode(std::span<const std::uint8_t> code, std::uintptr_t address) {
  return InstructionReader{code, address}.decode();
}

}  // namespace hooking
