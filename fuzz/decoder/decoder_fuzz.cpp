// The length decoder against Zydis on arbitrary bytes, instruction after
// instruction: the same verdict (an instruction, truncated, invalid) and, for
// an instruction, the same length, RIP-relative operand and branch target.
// The decoder differs from Zydis on purpose only where on_purpose_kinds says so.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "hooking/decoder.h"
#include "zydis_oracle.h"

namespace fuzz {
namespace {

constexpr std::uintptr_t code_address = 0x7ff6'1234'5000;

using Bytes = std::vector<std::uint8_t>;
using Decoded = common::Expected<hooking::Instruction, hooking::DecodeError>;

enum class Map : std::uint8_t { OneByte, TwoByte, ThreeByte38, ThreeByte3A, Vector };

// Where the parts of a legacy-encoded instruction sit, read the simple way:
// prefixes, then the opcode bytes, then the ModRM.
struct Layout {
  Bytes prefixes;  // legacy prefixes, lock and the REX excluded
  bool lock = false;
  std::optional<std::uint8_t> rex;
  Map map = Map::OneByte;
  std::size_t opcode_start = 0;  // the first opcode byte (0F for the two- and three-byte maps)
  std::size_t opcode_at = 0;     // the last one
  std::uint8_t opcode = 0;
  std::size_t modrm_at = 0;
};

bool is_legacy_prefix(std::uint8_t byte) {
  switch (byte) {
    case 0x26:
    case 0x2E:
    case 0x36:
    case 0x3E:
    case 0x64:
    case 0x65:
    case 0x66:
    case 0x67:
    case 0xF2:
    case 0xF3: return true;
    default: return false;
  }
}

std::optional<Layout> layout_of(std::span<const std::uint8_t> code) {
  Layout layout;
  std::size_t at = 0;
  for (; at < code.size(); ++at) {
    const std::uint8_t byte = code[at];
    if ((byte & 0xF0) == 0x40) {
      layout.rex = byte;
    } else if (byte == 0xF0 || is_legacy_prefix(byte)) {
      if (byte == 0xF0)
        layout.lock = true;
      else
        layout.prefixes.push_back(byte);
      layout.rex.reset();  // a REX that a prefix follows has no effect
    } else {
      break;
    }
  }
  if (at >= code.size()) return std::nullopt;
  layout.opcode_start = at;
  const std::uint8_t first = code[at];
  if (first == 0xC4 || first == 0xC5 || first == 0x62 ||
      (first == 0x8F && at + 1 < code.size() && (code[at + 1] & 0x38) != 0)) {
    layout.map = Map::Vector;
    return layout;
  }
  if (first == 0x0F) {
    if (++at >= code.size()) return std::nullopt;
    layout.map = Map::TwoByte;
    if (code[at] == 0x38 || code[at] == 0x3A) {
      layout.map = code[at] == 0x38 ? Map::ThreeByte38 : Map::ThreeByte3A;
      if (++at >= code.size()) return std::nullopt;
    }
  }
  layout.opcode_at = at;
  layout.opcode = code[at];
  layout.modrm_at = at + 1;
  return layout;
}

// The SIB and displacement bytes that a ModRM asks for.
std::size_t memory_operand_size(std::uint8_t modrm, std::optional<std::uint8_t> sib) {
  const std::uint8_t mod = modrm >> 6;
  const std::uint8_t rm = modrm & 7;
  if (mod == 3) return 0;
  std::size_t size = rm == 4 ? 1 : 0;
  if (mod == 1) size += 1;
  if (mod == 2) size += 4;
  if (mod == 0 && (rm == 5 || (rm == 4 && sib && (*sib & 7) == 5))) size += 4;
  return size;
}

// Whether the same opcode has a defined form whose bytes after the opcode,
// or after the ModRM's operand, are as long as the decoder took them to be
// here. The forms tried: without lock, with each mandatory prefix, with the
// REX's register bits clear, and with every ModRM.reg extension as a
// register or a memory operand; for 3DNow! with a defined suffix.
bool a_defined_form_agrees(std::span<const std::uint8_t> code, std::size_t length, const ZydisOracle& zydis) {
  const std::optional<Layout> layout = layout_of(code);
  if (!layout || layout->map == Map::Vector || layout->opcode_at >= length) return false;
  const auto agrees = [&](const Bytes& form, std::size_t form_fixed, std::size_t fixed) {
    const ZydisDecoded decoded = zydis.decode(form);
    return decoded.valid() && decoded.instruction.length >= form_fixed && length >= fixed &&
           decoded.instruction.length - form_fixed == length - fixed;
  };
  const auto from = [&](std::size_t at) { return code.begin() + static_cast<std::ptrdiff_t>(at); };

  // A repeated prefix changes no length, so each is kept once: a form with a
  // mandatory prefix added must not pass the 15-byte limit because the
  // instruction repeats a segment prefix up to it.
  Bytes other_prefixes;
  for (const std::uint8_t byte : layout->prefixes) {
    if (byte != 0x66 && byte != 0xF2 && byte != 0xF3 &&
        std::find(other_prefixes.begin(), other_prefixes.end(), byte) == other_prefixes.end())
      other_prefixes.push_back(byte);
  }
  // 66 also sizes immediates, so it is tried beside F2 and F3 too; REX.W
  // sizes them as well, its other bits only pick registers.
  const Bytes mandatory_choices[] = {{}, {0x66}, {0xF2}, {0xF3}, {0x66, 0xF2}, {0x66, 0xF3}};
  const std::optional<std::uint8_t> rex_choices[] = {
      layout->rex, layout->rex ? std::optional<std::uint8_t>(*layout->rex & 0x48) : std::nullopt};
  const bool has_modrm = layout->modrm_at < length;
  const std::uint8_t modrm = has_modrm ? code[layout->modrm_at] : 0;
  const std::optional<std::uint8_t> sib =
      layout->modrm_at + 1 < code.size() ? std::optional(code[layout->modrm_at + 1]) : std::nullopt;
  // Moves to and from control and debug registers ignore mod: never a memory operand.
  const bool register_only = layout->map == Map::TwoByte && layout->opcode >= 0x20 && layout->opcode <= 0x23;
  const std::size_t operand_end = layout->modrm_at + 1 + (register_only ? 0 : memory_operand_size(modrm, sib));

  for (const Bytes& mandatory : mandatory_choices) {
    for (const std::optional<std::uint8_t> rex : rex_choices) {
      Bytes head = other_prefixes;
      head.insert(head.end(), mandatory.begin(), mandatory.end());
      if (rex) head.push_back(*rex);
      head.insert(head.end(), from(layout->opcode_start), from(layout->opcode_at + 1));

      Bytes same_operands = head;
      same_operands.insert(same_operands.end(), from(layout->opcode_at + 1), code.end());
      if (agrees(same_operands, head.size(), layout->opcode_at + 1)) return true;

      if (!has_modrm || operand_end > length) continue;
      for (std::uint8_t reg = 0; reg < 8; ++reg) {
        for (const bool as_register : {false, true}) {
          // A memory operand as [rax] to [rbx]: no SIB, no displacement.
          Bytes form = head;
          form.push_back(static_cast<std::uint8_t>((as_register ? 0xC0 : 0x00) | reg << 3 | (modrm & 7) % 4));
          const std::size_t form_operand_end = form.size();
          form.insert(form.end(), from(operand_end), code.end());
          const bool three_dnow = layout->map == Map::TwoByte && layout->opcode == 0x0F;
          if (three_dnow && form.size() > form_operand_end) form[form_operand_end] = 0xB4;  // pfmul
          if (agrees(form, form_operand_end, operand_end)) return true;
        }
      }
    }
  }
  return false;
}

// Where the decoder and Zydis differ on purpose. `decoder_accepts`: the
// decoder takes as an instruction what Zydis rejects; otherwise the reverse.
struct OnPurpose {
  const char* what;
  const char* why;
  bool decoder_accepts;
  bool (*applies)(std::span<const std::uint8_t> code, std::size_t length, const ZydisOracle& zydis);
};

constexpr OnPurpose on_purpose_kinds[] = {
    {"an undefined form of an opcode that has defined ones: another ModRM.reg extension, a register operand where "
     "only memory is defined or the reverse, a missing or other mandatory prefix, a lock prefix the instruction "
     "does not take, a register number that does not exist, a 3DNow! suffix that names no operation",
     "The decoder sizes an instruction by its opcode's form (ModRM, SIB, displacement, immediate) and does not judge "
     "which forms exist; the processor raises #UD for these, at the same length. Checked: a defined form of the "
     "same opcode has an immediate of the same length.",
     true, a_defined_form_agrees},
    {"an undefined opcode of the 0F 38 or 0F 3A map",
     "Every defined opcode of these maps has a ModRM, and in 0F 3A an imm8, so the decoder sizes the whole map that "
     "way; no compiler emits the others.",
     true,
     [](std::span<const std::uint8_t> code, std::size_t, const ZydisOracle&) {
       const std::optional<Layout> layout = layout_of(code);
       return layout && (layout->map == Map::ThreeByte38 || layout->map == Map::ThreeByte3A);
     }},
    {"a VEX, EVEX or XOP instruction that Zydis rejects",
     "The decoder sizes vector instructions by their map (a ModRM; an imm8 in map 3 and XOP map 8, an imm32 in XOP "
     "map A; nothing after vzeroupper and vzeroall) and does not judge opcodes, vector lengths, W bits, masks or "
     "EVEX fields.",
     true,
     [](std::span<const std::uint8_t> code, std::size_t, const ZydisOracle&) {
       const std::optional<Layout> layout = layout_of(code);
       return layout && layout->map == Map::Vector;
     }},
    {"VIA PadLock, 0F A6 and 0F A7 (xstore, xcrypt*, montmul, xsha*)",
     "Only VIA's processors have them. The decoder holds them undefined, so a function that starts with one is "
     "refused rather than copied.",
     false,
     [](std::span<const std::uint8_t> code, std::size_t, const ZydisOracle&) {
       const std::optional<Layout> layout = layout_of(code);
       return layout && layout->map == Map::TwoByte && (layout->opcode == 0xA6 || layout->opcode == 0xA7);
     }},
};

enum class Verdict : std::uint8_t { Instruction, Truncated, Invalid };

Verdict verdict_of(const Decoded& decoded) {
  if (decoded) return Verdict::Instruction;
  return decoded.error() == hooking::DecodeError::Truncated ? Verdict::Truncated : Verdict::Invalid;
}

Verdict verdict_of(const ZydisDecoded& decoded) {
  if (decoded.valid()) return Verdict::Instruction;
  return decoded.truncated() ? Verdict::Truncated : Verdict::Invalid;
}

const char* name_of(Verdict verdict) {
  switch (verdict) {
    case Verdict::Instruction: return "an instruction";
    case Verdict::Truncated: return "truncated";
    case Verdict::Invalid: return "invalid";
  }
  return "";
}

bool on_purpose(std::span<const std::uint8_t> code, std::size_t length, bool decoder_accepts,
                const ZydisOracle& zydis) {
  return std::any_of(std::begin(on_purpose_kinds), std::end(on_purpose_kinds), [&](const OnPurpose& entry) {
    return entry.decoder_accepts == decoder_accepts && entry.applies(code, length, zydis);
  });
}

// Bytes that end early, made long enough for any instruction.
Bytes padded(std::span<const std::uint8_t> code) {
  Bytes bytes(code.begin(), code.end());
  bytes.resize(std::max(bytes.size(), hooking::max_instruction_length + 1), 0);
  return bytes;
}

// Compares the first instruction of `code`; its length when both take it as
// one, else 0.
std::size_t compare(std::span<const std::uint8_t> code, std::uintptr_t address, const ZydisOracle& zydis) {
  const Decoded decoded = hooking::decode(code, address);
  const ZydisDecoded expected = zydis.decode(code);
  const Verdict decoder = verdict_of(decoded);
  const Verdict oracle = verdict_of(expected);
  const auto mismatch = [&](const char* what) {
    return [&, what] {
      std::string text = std::string(what) + " at " +
                         hex(code.data(), std::min(code.size(), hooking::max_instruction_length)) + ": decoder " +
                         name_of(decoder) + (decoded ? " of " + std::to_string(decoded->length) + " bytes" : "") +
                         ", Zydis " + name_of(oracle);
      if (oracle == Verdict::Instruction) text += " of " + std::to_string(expected.instruction.length) + " bytes";
      return text;
    };
  };

  if (decoder == Verdict::Instruction && oracle == Verdict::Instruction) {
    check(decoded->length == expected.instruction.length, mismatch("different lengths"));
    const std::optional<std::uintptr_t> rip_operand = expected.rip_operand(address);
    check(decoded->rip_displacement_offset.has_value() == rip_operand.has_value() &&
              (!rip_operand || *decoded->rip_displacement_offset == expected.instruction.raw.disp.offset),
          mismatch("different RIP-relative operands"));
    const std::optional<std::uintptr_t> target = expected.branch_target(address);
    check((decoded->branch != hooking::BranchKind::None) == target.has_value() &&
              (!target || decoded->branch_target == *target),
          mismatch("different branch targets"));
    return decoded->length;
  }
  if (decoder == oracle) return 0;

  // One of them wants more bytes where the other has decided: the decision
  // is judged against the other's verdict on more bytes.
  const Bytes longer = padded(code);
  const Decoded decided = decoder == Verdict::Truncated ? hooking::decode(longer, address) : decoded;
  const Verdict decider = verdict_of(decided);
  const Verdict judge = oracle == Verdict::Truncated ? verdict_of(zydis.decode(longer)) : oracle;
  const bool padded_any = decoder == Verdict::Truncated || oracle == Verdict::Truncated;
  const std::span<const std::uint8_t> judged = padded_any ? std::span<const std::uint8_t>(longer) : code;
  if (decider == Verdict::Instruction && judge == Verdict::Invalid) {
    check(on_purpose(judged, decided->length, true, zydis), mismatch("the decoder takes what Zydis rejects"));
  } else if (decider == Verdict::Invalid && judge == Verdict::Instruction) {
    check(on_purpose(judged, 0, false, zydis), mismatch("the decoder rejects what Zydis decodes"));
  } else {
    check(decider == judge && decider == Verdict::Invalid, mismatch("different lengths"));
  }
  return 0;
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ZydisOracle zydis;
  const std::span<const std::uint8_t> code(data, size);
  std::size_t offset = 0;
  while (offset < code.size()) {
    const std::size_t length = fuzz::compare(code.subspan(offset), fuzz::code_address + offset, zydis);
    if (length == 0) break;
    offset += length;
  }
  return 0;
}
