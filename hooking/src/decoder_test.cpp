#include "hooking/decoder.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace hooking {
namespace {

// Lies above 4 GiB, so a branch target cut to 32 bits would not compare equal.
constexpr std::uintptr_t code_address = 0x140001000;

// Takes two hex digits per byte with optional spaces between bytes: "0f 05" gives 0x0f, 0x05, and
// empty text gives no bytes. A space inside a pair would break the pairing.
std::vector<std::uint8_t> bytes_of(std::string_view hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

struct LengthCase {
  const char* what;
  const char* hex;
  std::uint8_t length;
  // Counted from the first byte, prefixes included. Left out, it means that the decoder must
  // report no RIP-relative operand.
  std::optional<std::uint8_t> rip_displacement_offset = std::nullopt;
};

void expect_lengths(std::initializer_list<LengthCase> cases) {
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.hex);
    // Trailing bytes of a following instruction must not be taken in.
    std::vector<std::uint8_t> code = bytes_of(c.hex);
    // The nops make a decoder that takes a byte too many return a wrong length; without them it
    // would report Truncated.
    code.insert(code.end(), {0x90, 0x90, 0x90, 0x90});
    const auto decoded = decode(code, code_address);
    // Leaves the function on failure, so the remaining cases of this table are not run.
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->length, c.length);
    EXPECT_EQ(decoded->rip_displacement_offset, c.rip_displacement_offset);
    // Holds for call [rip+x] too: its target is in memory, not in the instruction, so it is no
    // relative branch.
    EXPECT_EQ(decoded->branch, BranchKind::None);
  }
}

// 66 shrinks the immediate of opcode 05 from four bytes to two, unless REX.W is in effect. A REX
// counts only directly before the opcode, so in 48 66 05 34 12 it is void and the length is 1 + 1
// + 1 + 2 = 5.
TEST(Decoder, LegacyPrefixesAndRex) {
  expect_lengths({
      {"add eax, imm32", "05 78 56 34 12", 5},
      {"66: add ax, imm16", "66 05 34 12", 4},
      {"REX.W: add rax, imm32", "48 05 78 56 34 12", 6},
      {"REX.W wins over 66", "66 48 05 78 56 34 12", 7},
      {"a REX that a legacy prefix follows has no effect", "48 66 05 34 12", 5},
      {"67: mov eax, [eax]", "67 8b 00", 3},
      {"rep movsb", "f3 a4", 2},
      {"segment prefixes", "2e 3e 26 36 64 65 90", 7},
      {"lock cmpxchg [rdx], ecx", "f0 0f b1 0a", 4},
      {"push r8", "41 50", 2},
      {"mov r8, rax", "49 89 c0", 3},
      {"fourteen prefixes and an opcode: the longest instruction", "66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", 15},
  });
}

TEST(Decoder, OpcodeMaps) {
  expect_lengths({
      {"syscall", "0f 05", 2},
      {"movzx eax, al", "0f b6 c0", 3},
      {"multi-byte nop", "0f 1f 44 00 00", 5},
      {"endbr64", "f3 0f 1e fa", 4},
      {"addsd", "f2 0f 58 c1", 4},
      {"0F 38: pshufb mm0, mm1", "0f 38 00 c1", 4},
      {"0F 38: pshufb xmm0, [rip+x]", "66 0f 38 00 05 10 00 00 00", 9, 5},
      {"0F 3A: palignr xmm0, xmm1, imm8", "66 0f 3a 0f c1 08", 6},
      {"0F 3A: roundsd xmm0, [rip+x], imm8", "66 0f 3a 0b 05 10 00 00 00 04", 10, 5},
      {"3DNow!: pfmul mm0, mm1", "0f 0f c1 b4", 4},
      {"3DNow!: pfmul mm0, [rip+x]", "0f 0f 05 10 00 00 00 b4", 8, 3},
      {"mov rax, cr0: mod is ignored", "0f 20 05", 3},
      {"mov dr7, rax", "0f 23 f8", 3},
      {"bt eax, imm8", "0f ba e0 05", 4},
      {"shld eax, ecx, imm8", "0f a4 c8 05", 4},
      {"pshufd xmm0, xmm1, imm8", "66 0f 70 c1 1b", 5},
      {"vmread rax, rcx", "0f 78 c8", 3},
      {"extrq xmm0, imm8, imm8", "66 0f 78 c0 01 02", 6},
      {"insertq xmm0, xmm1, imm8, imm8", "f2 0f 78 c1 01 02", 6},
      {"femms", "0f 0e", 2},
      {"emms", "0f 77", 2},
      {"cmpps xmm0, xmm1, imm8", "0f c2 c1 01", 4},
      // Opcodes defined only with a mandatory prefix are sized as with it
      // when it is missing; the processor raises #UD at the same length.
      {"0F E6 without 66, F2 or F3", "0f e6 c1", 3},
      {"0F D6 without 66", "0f d6 04 24", 4},
      {"twelve segment prefixes and 0F E6: fifteen bytes", "26 26 26 26 26 26 26 26 26 26 26 26 0f e6 e6", 15},
      {"seven segment prefixes and 0F 7C [rip+x]", "26 26 26 26 26 26 26 0f 7c 05 10 00 00 00", 14, 10},
  });
}

// These prefixes carry the opcode map themselves, so no 0F escape follows: VEX2 implies map 1, the
// others hold a map field. With VEX3, c4 e3 79 0f 05 is followed by a displacement at offset 5 and
// an immediate, 5 + 4 + 1 = 10 bytes. 8F is shared with pop: the low five bits of the next byte
// are 8 or more for XOP (e8 gives 8) and less for pop (c0 gives 0, 05 gives 5).
TEST(Decoder, VexEvexAndXop) {
  expect_lengths({
      {"VEX2 vzeroupper: no ModRM", "c5 f8 77", 3},
      {"VEX2 vmovups ymm0, [rdi]", "c5 fc 10 07", 4},
      {"VEX2 vmovups xmm0, [rip+x]", "c5 f8 10 05 10 00 00 00", 8, 4},
      {"VEX2 vpshufd: imm8", "c5 f9 70 c1 1b", 5},
      {"VEX2 vshufps: imm8", "c5 f8 c6 c1 44", 5},
      {"VEX3 map 1 vmovq rax, xmm0", "c4 e1 f9 7e c0", 5},
      {"VEX3 map 2 vpshufb", "c4 e2 79 00 c1", 5},
      {"VEX3 map 3 vpalignr: imm8", "c4 e3 79 0f c1 08", 6},
      {"VEX3 map 3 with [rip+x]", "c4 e3 79 0f 05 10 00 00 00 08", 10, 5},
      {"segment prefix before VEX", "2e c5 f8 77", 4},
      {"EVEX map 1 vmovups zmm0, zmm1", "62 f1 7c 48 10 c1", 6},
      {"EVEX disp8*N is one byte", "62 f1 7c 48 10 41 01", 7},
      {"EVEX vmovups zmm0, [rip+x]", "62 f1 7c 48 10 05 10 00 00 00", 10, 6},
      {"EVEX map 2 vpshufb", "62 f2 7d 48 00 c1", 6},
      {"EVEX map 3 valignd: imm8", "62 f3 7d 48 03 c1 05", 7},
      {"EVEX map 5 vaddph", "62 f5 7c 48 58 c1", 6},
      {"EVEX map 1 vpshufd: imm8", "62 f1 7d 48 70 c1 1b", 7},
      {"XOP map 8 vprotb: imm8", "8f e8 78 c0 c1 05", 6},
      {"XOP map 9 vprotb", "8f e9 78 90 c0", 5},
      {"XOP map A bextr: imm32", "8f ea 78 10 c0 44 33 22 11", 9},
      {"8F /0 is pop", "8f c0", 2},
      {"pop [rip+x]", "8f 05 10 00 00 00", 6, 2},
  });
}

// Mod 00 with r/m 101 means RIP-relative, but the same pattern in a SIB's base means a plain
// disp32, so 8b 04 25 must report no RIP displacement. An immediate comes after the displacement,
// so the displacement is not always the last four bytes: 81 3d has it at offset 2 of 10.
TEST(Decoder, ModRMSibAndDisplacements) {
  expect_lengths({
      {"register operands", "89 c8", 2},
      {"[rsp] needs a SIB", "8b 04 24", 3},
      {"[rsp+disp8]", "8b 44 24 08", 4},
      {"[rsp+disp32]", "8b 84 24 00 01 00 00", 7},
      {"[rax+disp8]", "8b 40 08", 3},
      {"[rax+disp32]", "8b 80 00 01 00 00", 6},
      {"SIB without base: [rcx*4+disp32], not RIP-relative", "8b 0c 8d 00 10 00 00", 7},
      {"SIB absolute [disp32]", "8b 04 25 00 10 00 00", 7},
      {"[rbp+rcx*4+disp8]", "8b 4c 8d 00", 4},
      {"mov eax, [rip+x]", "8b 05 10 00 00 00", 6, 2},
      {"lea rax, [rip+x]", "48 8d 05 10 00 00 00", 7, 3},
      {"67 lea eax, [eip+x]", "67 8d 05 10 00 00 00", 7, 3},
      {"cmp dword [rip+x], imm32", "81 3d 10 00 00 00 78 56 34 12", 10, 2},
      {"cmp dword [rip+x], imm8", "83 3d 10 00 00 00 01", 7, 2},
      {"cmp word [rip+x], imm16", "66 81 3d 10 00 00 00 34 12", 9, 3},
      {"mov dword [rip+x], imm32", "c7 05 10 00 00 00 78 56 34 12", 10, 2},
      {"mov word [rip+x], imm16", "66 c7 05 10 00 00 00 34 12", 9, 3},
      {"movaps xmm0, [rip+x]", "0f 28 05 10 00 00 00", 7, 3},
      {"x87 fld qword [rip+x]", "dd 05 10 00 00 00", 6, 2},
      {"call [rip+x]", "ff 15 10 00 00 00", 6, 2},
  });
}

// In group 3 the ModRM reg field decides: /0 and /1 are test and have an immediate, the others
// have none (c9 is /1, d1 is /2). The moffs forms follow the address size, eight bytes or four
// with 67, whatever the operand size. Only b8 to bf grow to an eight-byte immediate under REX.W;
// elsewhere it stays at four.
TEST(Decoder, OpcodeDependentImmediates) {
  expect_lengths({
      {"group 3 test r/m8, imm8", "f6 c1 01", 3},
      {"group 3 /1 is test too", "f6 c9 01", 3},
      {"group 3 not r/m8: no immediate", "f6 d1", 2},
      {"group 3 test r/m32, imm32", "f7 c1 78 56 34 12", 6},
      {"group 3 test r/m16, imm16", "66 f7 c1 34 12", 5},
      {"group 3 test r/m64, imm32", "48 f7 c1 78 56 34 12", 7},
      {"group 3 neg: no immediate", "f7 d9", 2},
      {"group 3 idiv [rip+x]: no immediate", "f7 3d 10 00 00 00", 6, 2},
      {"group 3 test byte [rip+x], imm8", "f6 05 10 00 00 00 01", 7, 2},
      {"group 3 test dword [rip+x], imm32", "f7 05 10 00 00 00 78 56 34 12", 10, 2},
      {"enter imm16, imm8", "c8 10 00 01", 4},
      {"mov al, [moffs64]", "a0 88 77 66 55 44 33 22 11", 9},
      {"mov eax, [moffs64]", "a1 88 77 66 55 44 33 22 11", 9},
      {"mov [moffs64], rax", "48 a3 88 77 66 55 44 33 22 11", 10},
      {"67: mov eax, [moffs32]", "67 a1 44 33 22 11", 6},
      {"67: mov [moffs32], al", "67 a2 44 33 22 11", 6},
      {"mov eax, imm32", "b8 78 56 34 12", 5},
      {"mov rax, imm64", "48 b8 88 77 66 55 44 33 22 11", 10},
      {"mov r15, imm64", "49 bf 88 77 66 55 44 33 22 11", 10},
      {"mov ax, imm16", "66 b8 34 12", 4},
      {"REX.W wins over 66 for imm64", "66 48 b8 88 77 66 55 44 33 22 11", 11},
      {"mov al, imm8", "b0 01", 2},
      {"push imm32", "68 78 56 34 12", 5},
      {"push imm16", "66 68 34 12", 4},
      {"push imm8", "6a 01", 2},
      {"imul eax, eax, imm32", "69 c0 78 56 34 12", 6},
      {"imul ax, ax, imm16", "66 69 c0 34 12", 5},
      {"imul ax, ax, imm8 stays imm8", "66 6b c0 05", 4},
      {"test ax, imm16", "66 a9 34 12", 4},
      {"mov byte [rax], imm8", "c6 00 01", 3},
      {"xabort imm8", "c6 f8 01", 3},
      {"shl eax, imm8", "c1 e0 04", 3},
      {"int imm8", "cd 80", 2},
      {"in al, imm8", "e4 60", 2},
  });
}

// One relative branch and all that decode must report of it.
struct BranchCase {
  const char* what;
  const char* hex;
  std::uint8_t length;
  BranchKind branch;
  // Offset and size in bytes of the displacement field; prefixes move the offset, as in 2e 72 10,
  // where it is 2.
  std::uint8_t displacement_offset;
  std::uint8_t displacement_size;
  // Signed distance from the instruction's first byte, not from its end: length plus displacement.
  // For eb fe that is 2 - 2 = 0, a jump to itself.
  std::int64_t target_from_address;
  // The low four bits of a Jcc opcode: 74 and 0f 84 both give 4. The other kinds leave it 0, which
  // is also the value for jo, so it means something only together with Jcc.
  std::uint8_t condition = 0;
};

// Covers each displacement size in both directions. A 66 prefix leaves jmp rel32 at four bytes but
// cuts xbegin's displacement to two, so f0 ff there must be sign-extended from 16 bits to -0x10.
TEST(Decoder, RelativeBranchesAndTheirTargets) {
  const BranchCase cases[] = {
      {"jmp rel8", "eb 05", 2, BranchKind::Jmp, 1, 1, 2 + 5},
      {"jmp rel8 to itself", "eb fe", 2, BranchKind::Jmp, 1, 1, 0},
      {"jmp rel32", "e9 00 01 00 00", 5, BranchKind::Jmp, 1, 4, 5 + 0x100},
      {"jmp rel32 backward", "e9 f0 ff ff ff", 5, BranchKind::Jmp, 1, 4, 5 - 0x10},
      {"66 does not shorten jmp rel32", "66 e9 00 01 00 00", 6, BranchKind::Jmp, 2, 4, 6 + 0x100},
      {"call rel32", "e8 00 01 00 00", 5, BranchKind::Call, 1, 4, 5 + 0x100},
      {"call rel32 backward", "e8 00 ff ff ff", 5, BranchKind::Call, 1, 4, 5 - 0x100},
      {"jo rel8", "70 10", 2, BranchKind::Jcc, 1, 1, 2 + 0x10, 0x0},
      {"je rel8", "74 10", 2, BranchKind::Jcc, 1, 1, 2 + 0x10, 0x4},
      {"jg rel8 backward", "7f 80", 2, BranchKind::Jcc, 1, 1, 2 - 0x80, 0xF},
      {"jne rel32", "0f 85 00 01 00 00", 6, BranchKind::Jcc, 2, 4, 6 + 0x100, 0x5},
      {"jle rel32 backward", "0f 8e 00 ff ff ff", 6, BranchKind::Jcc, 2, 4, 6 - 0x100, 0xE},
      {"jb rel8 with a branch hint", "2e 72 10", 3, BranchKind::Jcc, 2, 1, 3 + 0x10, 0x2},
      {"loopne", "e0 fe", 2, BranchKind::LoopOrJrcxz, 1, 1, 0},
      {"loope", "e1 10", 2, BranchKind::LoopOrJrcxz, 1, 1, 2 + 0x10},
      {"loop", "e2 fe", 2, BranchKind::LoopOrJrcxz, 1, 1, 0},
      {"jrcxz", "e3 05", 2, BranchKind::LoopOrJrcxz, 1, 1, 2 + 5},
      {"jecxz", "67 e3 05", 3, BranchKind::LoopOrJrcxz, 2, 1, 3 + 5},
      {"xbegin rel32", "c7 f8 00 01 00 00", 6, BranchKind::Xbegin, 2, 4, 6 + 0x100},
      {"xbegin rel16", "66 c7 f8 f0 ff", 5, BranchKind::Xbegin, 3, 2, 5 - 0x10},
  };
  for (const BranchCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.hex);
    // Nothing follows the instruction here, so decoding must also succeed when the bytes end
    // exactly with it.
    const std::vector<std::uint8_t> code = bytes_of(c.hex);
    const auto decoded = decode(code, code_address);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->length, c.length);
    EXPECT_EQ(decoded->branch, c.branch);
    EXPECT_EQ(decoded->branch_displacement_offset, c.displacement_offset);
    EXPECT_EQ(decoded->branch_displacement_size, c.displacement_size);
    // A negative distance wraps in the unsigned cast and the sum wraps back: 5 - 0x10 gives
    // 0x140001000 - 0xb = 0x140000ff5.
    EXPECT_EQ(decoded->branch_target, code_address + static_cast<std::uintptr_t>(c.target_from_address));
    EXPECT_EQ(decoded->condition, c.condition);
    // A branch displacement has its own fields; this one is for memory operands, and reporting
    // both would describe the same bytes twice.
    EXPECT_FALSE(decoded->rip_displacement_offset.has_value());
  }
}

// True means that execution cannot go on with the next instruction. Calls and syscall count as
// falling through because they normally return there, and conditional branches because they may
// not be taken. Indirect jumps end the flow although their target is unknown; int3 is expected not
// to.
TEST(Decoder, TellsWhereControlDoesNotFallThrough) {
  const std::pair<const char*, bool> cases[] = {
      {"c3", true},                  // ret
      {"f3 c3", true},               // repz ret
      {"c2 08 00", true},            // ret imm16
      {"cb", true},                  // retf
      {"ca 08 00", true},            // retf imm16
      {"48 cf", true},               // iretq
      {"eb 00", true},               // jmp rel8
      {"e9 00 00 00 00", true},      // jmp rel32
      {"ff e0", true},               // jmp rax
      {"ff 25 00 00 00 00", true},   // jmp [rip+x]
      {"3e ff e0", true},            // notrack jmp rax
      {"ff 2d 00 00 00 00", true},   // jmp far [rip+x]
      {"0f 0b", true},               // ud2
      {"cc", false},                 // int3
      {"e8 00 00 00 00", false},     // call rel32
      {"ff d0", false},              // call rax
      {"ff 15 00 00 00 00", false},  // call [rip+x]
      {"74 00", false},              // je
      {"e2 00", false},              // loop
      {"90", false},                 // nop
      {"0f 05", false},              // syscall
  };
  for (const auto& [hex, ends_flow] : cases) {
    SCOPED_TRACE(hex);
    const std::vector<std::uint8_t> code = bytes_of(hex);
    const auto decoded = decode(code, code_address);
    ASSERT_TRUE(decoded.has_value());
    // Makes sure that the flag belongs to the whole case and not to a shorter instruction at its
    // start.
    EXPECT_EQ(decoded->length, code.size());
    EXPECT_EQ(decoded->ends_flow, ends_flow);
  }
}

// Expects decode to fail with exactly this error. The assertion comes first because error() may be
// asked only of a failed result.
void expect_error(const char* hex, DecodeError error) {
  SCOPED_TRACE(hex);
  const std::vector<std::uint8_t> code = bytes_of(hex);
  const auto decoded = decode(code, code_address);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), error);
}

// Many cases are a bare opcode, such as 9a, whose operands are absent: the opcode alone must
// settle the matter as Invalid, before missing bytes could make it Truncated. 62, c4 and c5 are
// not listed because long mode reads them as vector prefixes.
TEST(Decoder, RejectsWhatLongModeDoesNotHave) {
  for (const char* hex : {"06", "07", "0e", "16",       "17", "1e", "1f",    "27",    "2f", "37",
                          "3f", "60", "61", "82 c0 01", "9a", "ce", "d4 0a", "d5 0a", "d6", "ea"}) {
    expect_error(hex, DecodeError::Invalid);
  }
  // The same for the two-byte map: opcodes after 0F that stand for no instruction here.
  for (const char* hex :
       {"0f 04", "0f 0a", "0f 0c", "0f 24 c0", "0f 26 c0", "0f 36", "0f 39", "0f 3b", "0f 7a", "0f a6", "0f a7"}) {
    expect_error(hex, DecodeError::Invalid);
  }
}

// Each case alters an otherwise well-formed instruction in one place. Segment prefixes are not
// among them, since those may stand before VEX. The map is in the low five bits of the second
// byte: e0 gives 0, e4 gives 4, d0 gives 16.
TEST(Decoder, RejectsMalformedVectorPrefixes) {
  expect_error("66 c5 f8 77", DecodeError::Invalid);           // 66 before VEX
  expect_error("f3 c4 e2 79 00 c1", DecodeError::Invalid);     // F3 before VEX
  expect_error("40 c5 f8 77", DecodeError::Invalid);           // REX before VEX
  expect_error("f0 62 f1 7c 48 10 c1", DecodeError::Invalid);  // lock before EVEX
  expect_error("66 8f e9 78 90 c0", DecodeError::Invalid);     // 66 before XOP
  expect_error("c4 e0 79 00 c1", DecodeError::Invalid);        // VEX map 0
  expect_error("c4 e4 79 00 c1", DecodeError::Invalid);        // VEX map 4
  expect_error("62 f0 7c 48 10 c1", DecodeError::Invalid);     // EVEX map 0
  expect_error("62 f4 7c 48 10 c1", DecodeError::Invalid);     // EVEX map 4
  // The third byte is 78 instead of 7c, which clears bit 2.
  expect_error("62 f1 78 48 10 c1", DecodeError::Invalid);     // EVEX with its fixed bit clear
  expect_error("8f d0 78 90 c0", DecodeError::Invalid);        // XOP map 16
}

TEST(Decoder, RejectsInstructionsLongerThanFifteenBytes) {
  expect_error("66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", DecodeError::Invalid);
  // Known to be too long before its last bytes are seen: seven prefixes, the
  // opcode and an imm64 make 16.
  expect_error("66 66 66 66 66 66 48 b8 00 00 00", DecodeError::Invalid);
  expect_error("66 66 66 66 66 66 66 66 66 66 66 66 66 66 66", DecodeError::Invalid);
  expect_error("26 26 26 26 26 26 26 26 26 26 26 26 26 0f e6 e6", DecodeError::Invalid);
}

// The input ends in turn after prefixes, inside the opcode, before the ModRM or SIB byte, and
// inside a displacement or immediate. A lone 8f must wait for the next byte to tell pop from XOP,
// and a lone f6 for the ModRM that decides about its immediate.
TEST(Decoder, ReportsBytesEndingInsideTheInstruction) {
  for (const char* hex : {"",
                          "66",
                          "48",
                          "f3 0f",
                          "0f",
                          "0f 38",
                          "0f 3a 0f c1",
                          "8b",
                          "8b 04",
                          "8b 44 24",
                          "8b 05 00 00 00",
                          "81 3d 00 00 00 00 01 02",
                          "e8 00 00",
                          "74",
                          "0f 85 00",
                          "48 b8 01 02 03",
                          "a1 01 02 03 04",
                          "67 a1 01 02",
                          "c8 00",
                          "f7 c1 00",
                          "f6",
                          "c5",
                          "c5 f8",
                          "c4 e2 79",
                          "62 f1 7c 48 10",
                          "8f e8 78",
                          "8f",
                          "0f 0f c1",
                          "66 0f 78 c0 01",
                          "66 66 66 66 66 66 66 66 66 66 66 66 66 66"}) {
    expect_error(hex, DecodeError::Truncated);
  }
}

TEST(Decoder, NeverReadsPastTheGivenBytes) {
  // Every prefix of a long instruction is reported as truncated, never read
  // beyond (the sanitizers see a read past the copy).
  const std::vector<std::uint8_t> full = bytes_of("66 2e 48 81 bc 24 00 01 00 00 78 56 34 12");
  ASSERT_EQ(decode(full, code_address)->length, full.size());
  for (std::size_t size = 0; size < full.size(); ++size) {
    SCOPED_TRACE(size);
    // A copy of its own, because a span into the full vector would leave valid bytes behind the
    // cut and hide a read past it.
    const std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
    const auto decoded = decode(cut, code_address);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), DecodeError::Truncated);
  }
}

}  // namespace
}  // namespace hooking
