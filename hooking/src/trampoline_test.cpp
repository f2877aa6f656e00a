#include "hooking/trampoline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace hooking {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uintptr_t source = 0x7ff6'0000'1000;
constexpr std::uintptr_t trampoline = 0x7ff6'0100'0000;

// Where the FF 25 / FF 15 at `at` in a built trampoline goes.
std::uintptr_t absolute_target(const Bytes& out, std::size_t at) {
  std::int32_t displacement = 0;
  std::memcpy(&displacement, out.data() + at + 2, sizeof displacement);
  std::uintptr_t target = 0;
  std::memcpy(&target, out.data() + at + 6 + displacement, sizeof target);
  return target;
}

// Where the trampoline's closing E9 goes, built at `at`.
std::uintptr_t jump_back_target(const TrampolinePlan& plan, const Bytes& out, std::uintptr_t at = trampoline) {
  EXPECT_EQ(out[plan.code_size - 5], 0xE9);
  std::int32_t distance = 0;
  std::memcpy(&distance, out.data() + plan.code_size - 4, sizeof distance);
  return at + plan.code_size + static_cast<std::uintptr_t>(static_cast<std::int64_t>(distance));
}

Bytes build(const TrampolinePlan& plan, const Bytes& code, std::uintptr_t at = trampoline) {
  Bytes out(plan.size);
  const auto built = build_trampoline(plan, code, at, out);
  EXPECT_TRUE(built.has_value()) << describe(built.error());
  return out;
}

const Bytes int3_padding(patch_size, 0xCC);

struct PlanCase {
  const char* name;
  Bytes code;
  std::vector<int> lengths;  // of the copied instructions
  bool jumps_back;
  Bytes above = {};  // the bytes directly before the code
  bool hot_patch = false;
};
void PrintTo(const PlanCase& test, std::ostream* out) { *out << test.name; }

class PlannedStart : public testing::TestWithParam<PlanCase> {};

TEST_P(PlannedStart, CopiesWholeInstructionsUntilThePatchFits) {
  const PlanCase& expected = GetParam();
  const auto plan = plan_trampoline(expected.code, source, expected.above);
  ASSERT_TRUE(plan.has_value()) << describe(plan.error());
  std::vector<int> lengths;
  for (const CopiedInstruction& copied : plan->instructions) lengths.push_back(copied.decoded.length);
  EXPECT_EQ(lengths, expected.lengths);
  EXPECT_EQ(plan->jumps_back, expected.jumps_back);
  EXPECT_EQ(plan->hot_patch, expected.hot_patch);
  EXPECT_EQ(plan->patched_size, expected.hot_patch ? short_jump_size : patch_size);
  EXPECT_GE(plan->size, plan->code_size);
  // Padding above changes nothing where the patch fits.
  if (!expected.hot_patch) {
    const auto with_padding = plan_trampoline(expected.code, source, int3_padding);
    ASSERT_TRUE(with_padding.has_value());
    EXPECT_FALSE(with_padding->hot_patch);
  }
  if (!plan->jumps_back) return;

  // The direct jump back reaches the rest of the target from anywhere in the
  // window, and from nowhere past it.
  for (const std::uintptr_t at : {plan->lowest, plan->highest}) {
    EXPECT_EQ(jump_back_target(*plan, build(*plan, expected.code, at), at), source + plan->copied_size);
  }
  Bytes scratch(plan->size);
  const auto refused = build_trampoline(*plan, expected.code, plan->highest + 1, scratch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HookError::Kind::DisplacementOutOfRange);
  EXPECT_EQ(refused.error().address, source);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlannedStart,
    testing::Values(
        // push rbp; mov rbp, rsp; sub rsp, 0x20
        PlanCase{"prologue", {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20}, {1, 3, 4}, true},
        // mov eax, 1: exactly the patch
        PlanCase{"one_instruction", {0xB8, 1, 0, 0, 0, 0xC3}, {5}, true},
        // ret followed by int3 and nop padding
        PlanCase{"ret_then_padding", {0xC3, 0xCC, 0x90, 0xCC, 0xCC, 0x55}, {1}, false},
        // xor eax, eax; jmp rel32: the function ends after the patch
        PlanCase{"ends_after_the_patch", {0x31, 0xC0, 0xE9, 0, 0, 0, 0, 0x55}, {2, 5}, false},
        // Too short, with padding above: hot patches. ret; int3 x 3 and the
        // next function; mov eax, ecx; ret; mov rax, rcx; ret.
        PlanCase{"hot_patch_over_a_ret", {0xC3, 0xCC, 0xCC, 0xCC, 0x55}, {1}, false, int3_padding, true},
        PlanCase{"hot_patch_jumping_back", {0x89, 0xC8, 0xC3, 0x55}, {2}, true, Bytes(8, 0x90), true},
        PlanCase{"hot_patch_over_a_longer_instruction", {0x48, 0x89, 0xC8, 0xC3, 0x55}, {3}, true, int3_padding, true}),
    [](const auto& test) { return std::string(test.param.name); });

struct RefusalCase {
  const char* name;
  Bytes code;
  HookError::Kind kind;
  std::size_t offset;
  Bytes above = {};
};
void PrintTo(const RefusalCase& test, std::ostream* out) { *out << test.name; }

class RefusedStart : public testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedStart, NamesTheKindAndTheInstruction) {
  const RefusalCase& expected = GetParam();
  const auto plan = plan_trampoline(expected.code, source, expected.above);
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().kind, expected.kind) << describe(plan.error());
  EXPECT_EQ(plan.error().address, source + expected.offset) << describe(plan.error());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStart,
    testing::Values(
        RefusalCase{"ret_then_code", {0x89, 0xC8, 0xC3, 0xCC, 0x55, 0xCC}, HookError::Kind::FunctionTooShort, 2},
        RefusalCase{"short_jmp_then_code", {0xEB, 0x10, 0x31, 0xC0, 0xC3}, HookError::Kind::FunctionTooShort, 0},
        RefusalCase{"ud2_then_code", {0x0F, 0x0B, 0x31, 0xC0, 0xC3}, HookError::Kind::FunctionTooShort, 0},
        RefusalCase{"ret_at_the_end_of_the_bytes", {0x90, 0xC3, 0xCC}, HookError::Kind::FunctionTooShort, 1},
        RefusalCase{"loop_out", {0xE2, 0x10, 0xB8, 1, 0, 0, 0}, HookError::Kind::UnsupportedBranch, 0},
        RefusalCase{"jrcxz_out", {0x90, 0xE3, 0x10, 0xB8, 1, 0, 0, 0}, HookError::Kind::UnsupportedBranch, 1},
        RefusalCase{"jecxz_out", {0x67, 0xE3, 0x10, 0xB8, 1, 0, 0, 0}, HookError::Kind::UnsupportedBranch, 0},
        RefusalCase{"xbegin", {0xC7, 0xF8, 0x10, 0, 0, 0}, HookError::Kind::UnsupportedBranch, 0},
        // je into the middle of the mov after it
        RefusalCase{
            "branch_into_an_instruction", {0x74, 0x01, 0xB8, 1, 0, 0, 0}, HookError::Kind::UnsupportedBranch, 0},
        // je +2; ret; int3; int3 and jmp +0: the branch aims at padding that
        // the patch overwrites, which the trampoline does not hold
        RefusalCase{
            "jcc_into_overwritten_padding", {0x74, 0x02, 0xC3, 0xCC, 0xCC}, HookError::Kind::UnsupportedBranch, 0},
        RefusalCase{
            "jmp_into_overwritten_padding", {0xEB, 0x00, 0xCC, 0xCC, 0xCC}, HookError::Kind::UnsupportedBranch, 0},
        // No hot patch: padding above too short, no room for the short jump,
        // a branch into the padding that would take the jump.
        RefusalCase{"four_bytes_of_padding_above",
                    {0xC3, 0xCC, 0x55},
                    HookError::Kind::FunctionTooShort,
                    0,
                    {0x55, 0xCC, 0xCC, 0xCC, 0xCC}},
        RefusalCase{"code_right_after_a_ret", {0xC3, 0x55}, HookError::Kind::FunctionTooShort, 0, int3_padding},
        RefusalCase{
            "jmp_into_the_padding_above", {0xEB, 0xF9, 0x55}, HookError::Kind::FunctionTooShort, 0, int3_padding},
        RefusalCase{"invalid_opcode", {0x90, 0x06, 0x90, 0x90, 0x90}, HookError::Kind::UnsupportedInstruction, 1},
        RefusalCase{"truncated", {0x90, 0x48, 0x8B}, HookError::Kind::UnsupportedInstruction, 1}),
    [](const auto& test) { return std::string(test.param.name); });

// A jcc leaving the copied bytes becomes the inverted jcc over an absolute jump.
TEST(BuiltTrampoline, InvertsConditionsOverAnAbsoluteJump) {
  for (std::uint8_t cc = 0; cc < 16; ++cc) {
    SCOPED_TRACE("condition " + std::to_string(cc));
    for (const Bytes& code : {Bytes{static_cast<std::uint8_t>(0x70 | cc), 0x40, 0xB8, 1, 0, 0, 0},
                              Bytes{0x0F, static_cast<std::uint8_t>(0x80 | cc), 0x40, 0, 0, 0}}) {
      const auto plan = plan_trampoline(code, source);
      ASSERT_TRUE(plan.has_value()) << describe(plan.error());
      const Bytes out = build(*plan, code);
      const std::uintptr_t branch_end = source + plan->instructions[0].decoded.length;
      EXPECT_EQ(out[0], 0x70 | (cc ^ 1));
      EXPECT_EQ(out[1], 6);
      EXPECT_EQ(out[2], 0xFF);
      EXPECT_EQ(out[3], 0x25);
      EXPECT_EQ(absolute_target(out, 2), branch_end + 0x40);
      EXPECT_EQ(jump_back_target(*plan, out), source + plan->copied_size);
    }
  }
}

// call rel32 becomes call [rip + address], so the callee returns into the trampoline.
TEST(BuiltTrampoline, CallsThroughAnAbsoluteAddress) {
  const Bytes code{0xE8, 0x00, 0x01, 0x00, 0x00, 0xC3};
  const auto plan = plan_trampoline(code, source);
  ASSERT_TRUE(plan.has_value());
  const Bytes out = build(*plan, code);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0x15);
  EXPECT_EQ(absolute_target(out, 0), source + 5 + 0x100);
  EXPECT_EQ(plan->code_size, 6u + 5u);  // the jump back follows the call
  EXPECT_EQ(jump_back_target(*plan, out), source + 5);
}

// Branches between copied instructions keep pointing at the copy.
TEST(BuiltTrampoline, RetargetsBranchesWithinTheCopiedBytes) {
  // je +2; mov al, 1; add eax, 10
  const Bytes code{0x74, 0x02, 0xB0, 0x01, 0x83, 0xC0, 0x0A};
  const auto plan = plan_trampoline(code, source);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->trampoline_offset(4), 8u);  // behind the 6-byte near je and the 2-byte mov
  const Bytes out = build(*plan, code);
  EXPECT_EQ(out[0], 0x0F);
  EXPECT_EQ(out[1], 0x84);
  std::int32_t distance = 0;
  std::memcpy(&distance, out.data() + 2, sizeof distance);
  EXPECT_EQ(distance, 2);
  EXPECT_FALSE(plan->trampoline_offset(1).has_value());
}

struct WindowCase {
  const char* name;
  Bytes code;  // one RIP-relative instruction among others that are copied as they are
  std::uintptr_t address;
  std::uintptr_t data;
};
void PrintTo(const WindowCase& test, std::ostream* out) { *out << test.name; }

class RipRelativeWindow : public testing::TestWithParam<WindowCase> {};

// The plan's window is exactly where the rewritten displacement (and the
// jump back) fits: the build succeeds at every start inside it and refuses
// every start outside.
TEST_P(RipRelativeWindow, IsWhereTheBuildSucceeds) {
  const WindowCase& window = GetParam();
  const auto plan = plan_trampoline(window.code, window.address);
  ASSERT_TRUE(plan.has_value()) << describe(plan.error());
  ASSERT_LT(plan->lowest, plan->highest);
  const auto rip = std::ranges::find_if(plan->instructions, [](const CopiedInstruction& copied) {
    return copied.decoded.rip_displacement_offset.has_value();
  });
  ASSERT_NE(rip, plan->instructions.end());
  const std::size_t displacement_at = rip->trampoline_offset + *rip->decoded.rip_displacement_offset;

  // Only the displacement changes, and it reaches the same data.
  const Bytes out = build(*plan, window.code, plan->lowest);
  std::int32_t displacement = 0;
  std::memcpy(&displacement, out.data() + displacement_at, sizeof displacement);
  const std::size_t end = rip->trampoline_offset + rip->trampoline_length;
  EXPECT_EQ(plan->lowest + end + static_cast<std::uintptr_t>(static_cast<std::int64_t>(displacement)), window.data);
  for (std::size_t i = 0; i < plan->copied_size; ++i) {
    if (i < displacement_at || i >= displacement_at + 4) {
      EXPECT_EQ(out[i], window.code[i]) << "byte " << i;
    }
  }

  std::vector<std::uintptr_t> starts{plan->lowest,      plan->highest,
                                     plan->highest + 1, std::uintptr_t{1} << 32,
                                     window.address,    window.address + (std::uintptr_t{1} << 33)};
  if (plan->lowest > 0) starts.push_back(plan->lowest - 1);
  Bytes scratch(plan->size);
  for (const std::uintptr_t start : starts) {
    SCOPED_TRACE("trampoline at " + std::to_string(start));
    const bool in_window = start >= plan->lowest && start <= plan->highest;
    const auto built = build_trampoline(*plan, window.code, start, scratch);
    EXPECT_EQ(built.has_value(), in_window);
    if (!built) {
      EXPECT_EQ(built.error().kind, HookError::Kind::DisplacementOutOfRange);
      // The operand or the jump back, whichever is out of reach first.
      EXPECT_TRUE(built.error().address == window.address + rip->source_offset ||
                  built.error().address == window.address)
          << describe(built.error());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RipRelativeWindow,
                         testing::Values(
                             // nop; cmp dword ptr [rip + 0x200], 7: the immediate follows the displacement
                             WindowCase{"displacement_before_an_immediate",
                                        {0x90, 0x83, 0x3D, 0x00, 0x02, 0x00, 0x00, 0x07},
                                        source,
                                        source + 8 + 0x200},
                             // push qword ptr [rip - 0x1001] at 0x1000: the data at address 5 lies
                             // below the instruction's end in the trampoline
                             WindowCase{"data_near_address_zero", {0xFF, 0x35, 0xFF, 0xEF, 0xFF, 0xFF}, 0x1000, 5}),
                         [](const auto& test) { return std::string(test.param.name); });

struct WrappingCase {
  const char* name;
  Bytes code;  // mov eax, [rip + disp32]; ret
  std::uintptr_t address;
  // Starts from which the displacement reaches the data only by wrapping
  // around the end of the address space, and one near the data itself,
  // from which the jump back would wrap.
  std::vector<std::uintptr_t> starts;
};
void PrintTo(const WrappingCase& test, std::ostream* out) { *out << test.name; }

class WrappingReach : public testing::TestWithParam<WrappingCase> {};

// A displacement that reaches its data only by wrapping around 2^64 is no
// reach: the plan's window is empty, and the build refuses every start.
TEST_P(WrappingReach, IsNoReach) {
  const WrappingCase& wrapping = GetParam();
  const auto plan = plan_trampoline(wrapping.code, wrapping.address);
  ASSERT_TRUE(plan.has_value()) << describe(plan.error());
  EXPECT_GT(plan->lowest, plan->highest);
  Bytes scratch(plan->size);
  for (const std::uintptr_t start : wrapping.starts) {
    SCOPED_TRACE("trampoline at " + std::to_string(start));
    const auto built = build_trampoline(*plan, wrapping.code, start, scratch);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind, HookError::Kind::DisplacementOutOfRange);
    EXPECT_EQ(built.error().address, wrapping.address);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WrappingReach,
                         testing::Values(
                             // At 0x1000, data 0x2000 back: below address 0.
                             WrappingCase{"below_zero",
                                          {0x8B, 0x05, 0x00, 0xE0, 0xFF, 0xFF, 0xC3},
                                          0x1000,
                                          {0, 0x1000, 0x4000'0000, ~std::uintptr_t{0xFFFFF}}},
                             // 256 MiB below the top, data 512 MiB on: past the top.
                             WrappingCase{
                                 "past_the_top",
                                 {0x8B, 0x05, 0x00, 0x00, 0x00, 0x20, 0xC3},
                                 ~std::uintptr_t{0xFFF'FFFF},
                                 {~std::uintptr_t{0xFFF'FFFF} + 0x1000, ~std::uintptr_t{0x7FFF'FFFF}, 0x1000'0000}}),
                         [](const auto& test) { return std::string(test.param.name); });

struct UnwindCase {
  const char* name;
  Bytes code;
  Bytes info;  // UNWIND_INFO: version 1, prologue size, code count, frame register; then the codes, last first
};
void PrintTo(const UnwindCase& test, std::ostream* out) { *out << test.name; }

class TrampolineUnwindInfo : public testing::TestWithParam<UnwindCase> {};

TEST_P(TrampolineUnwindInfo, StatesWhatTheCopiedInstructionsDidToTheStack) {
  const auto plan = plan_trampoline(GetParam().code, source);
  ASSERT_TRUE(plan.has_value()) << describe(plan.error());
  EXPECT_EQ(trampoline_unwind_info(*plan, GetParam().code), GetParam().info);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrampolineUnwindInfo,
                         testing::Values(
                             // sub rsp, 0x28; call: 40 bytes taken by the end of the sub
                             UnwindCase{"sub_rsp_then_call",
                                        {0x48, 0x83, 0xEC, 0x28, 0xE8, 0, 0, 0, 0},
                                        {0x01, 0x04, 0x01, 0x00, 0x04, 0x42, 0x00, 0x00}},
                             // push rbx with a REX prefix; sub rsp, 0x20
                             UnwindCase{"push_then_sub_rsp",
                                        {0x40, 0x53, 0x48, 0x83, 0xEC, 0x20},
                                        {0x01, 0x06, 0x02, 0x00, 0x06, 0x32, 0x02, 0x30}},
                             // push rbp; mov rbp, rsp; sub rsp, 0x20: rbp is the frame register
                             UnwindCase{"frame_pointer",
                                        {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20},
                                        {0x01, 0x08, 0x03, 0x05, 0x08, 0x32, 0x04, 0x03, 0x01, 0x50, 0x00, 0x00}},
                             // push r12; sub rsp, 0x100: a large allocation, in 8-byte units
                             UnwindCase{"large_allocation",
                                        {0x41, 0x54, 0x48, 0x81, 0xEC, 0x00, 0x01, 0x00, 0x00},
                                        {0x01, 0x09, 0x03, 0x00, 0x09, 0x01, 0x20, 0x00, 0x02, 0xC0, 0x00, 0x00}},
                             // jne out of the copied bytes, rebuilt 8 bytes long; sub rsp, 0x28:
                             // the offsets are the trampoline's
                             UnwindCase{"after_a_grown_branch",
                                        {0x75, 0x10, 0x48, 0x83, 0xEC, 0x28},
                                        {0x01, 0x0C, 0x01, 0x00, 0x0C, 0x42, 0x00, 0x00}},
                             // mov [rsp + 8], rbx and a call first: rsp stays, a leaf unwinds right
                             UnwindCase{"saves_into_the_home_space", {0x48, 0x89, 0x5C, 0x24, 0x08}, {}},
                             UnwindCase{"call_first", {0xE8, 0, 0, 0, 0}, {}}),
                         [](const auto& test) { return std::string(test.param.name); });

struct BranchCase {
  const char* name;
  Bytes function;                     // from `source` on
  std::optional<std::size_t> branch;  // the offset of the branch into the patch
  Bytes above = {};
};
void PrintTo(const BranchCase& test, std::ostream* out) { *out << test.name; }

class BranchIntoThePatch : public testing::TestWithParam<BranchCase> {};

TEST_P(BranchIntoThePatch, IsFoundOutsideTheCopiedInstructions) {
  const BranchCase& test = GetParam();
  const auto plan = plan_trampoline(test.function, source, test.above);
  ASSERT_TRUE(plan.has_value()) << describe(plan.error());
  const auto found = find_branch_into_patch(*plan, test.function, source);
  ASSERT_EQ(found.has_value(), test.branch.has_value());
  if (found) {
    EXPECT_EQ(*found, source + *test.branch);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BranchIntoThePatch,
    testing::Values(
        // xor eax, eax; inc eax; dec ecx; jne to the inc, inside the patch
        BranchCase{"loop_to_the_second_instruction", {0x31, 0xC0, 0xFF, 0xC0, 0xFF, 0xC9, 0x75, 0xFA, 0xC3}, 6},
        // the same loop to the first instruction, which the E9 begins
        BranchCase{"loop_to_the_first_instruction", {0x31, 0xC0, 0xFF, 0xC0, 0xFF, 0xC9, 0x75, 0xF8, 0xC3}, {}},
        // ... and, with inc ecx after the dec, to the first instruction past the copied ones
        BranchCase{"loop_past_the_patch", {0x31, 0xC0, 0xFF, 0xC0, 0xFF, 0xC9, 0xFF, 0xC1, 0x75, 0xFC, 0xC3}, {}},
        // je over the mov to the inc: both copied, so the trampoline holds the branch
        BranchCase{"branch_among_the_copied_instructions", {0x74, 0x02, 0x31, 0xC0, 0xFF, 0xC0, 0xC3}, {}},
        // a call rel32 to the second instruction, after a byte that starts none
        BranchCase{"call_after_an_invalid_byte",
                   {0x31, 0xC0, 0xFF, 0xC0, 0xFF, 0xC9, 0x06, 0xE8, 0xF6, 0xFF, 0xFF, 0xFF, 0xC3},
                   7},
        // hot patch over mov eax, ecx: only its second byte is inside the short jump
        BranchCase{"into_a_hot_patch", {0x89, 0xC8, 0xC3, 0xEB, 0xFC}, 3, int3_padding},
        BranchCase{"past_a_hot_patch", {0x89, 0xC8, 0xC3, 0xEB, 0xFD}, {}, int3_padding}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace hooking
