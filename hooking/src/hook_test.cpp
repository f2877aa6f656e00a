#include "hooking/hook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "hooking/trampoline.h"
#include "platform/abi.h"
#include "platform/memory.h"
#include "platform/time.h"
#include "trap_relays.h"

using IntFn = int(PLATFORM_MSABI*)(int);
using CountFn = void(PLATFORM_MSABI*)(std::uint64_t*);
using Target = void(PLATFORM_MSABI*)();

// Runs X over 0 to 15, the low four bits of an x86 Jcc opcode. The same list declares the
// functions and fills jcc_functions, so a row's index is its condition code.
#define CONDITIONS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15)
// DECLARE_JCC(4) declares jcc_short_out_4 through jcc_short_within_4. JCC_ROW takes their
// addresses in this order, which must also be the order of the names in jcc_forms.
#define DECLARE_JCC(cc)                      \
  PLATFORM_MSABI void jcc_short_out_##cc();  \
  PLATFORM_MSABI void jcc_near_out_##cc();   \
  PLATFORM_MSABI void jcc_short_back_##cc(); \
  PLATFORM_MSABI void jcc_near_back_##cc();  \
  PLATFORM_MSABI void jcc_short_within_##cc();

extern "C" {
PLATFORM_MSABI int rip_lea(int);
PLATFORM_MSABI int rip_mov(int);
PLATFORM_MSABI int rip_cmp_imm8(int);
PLATFORM_MSABI int rip_cmp_imm32(int);
PLATFORM_MSABI int sse_load(int);
PLATFORM_MSABI int avx_load(int);
PLATFORM_MSABI int call_rel32(int);
PLATFORM_MSABI int three_bytes_then_int3(int);
PLATFORM_MSABI int three_bytes_then_nop(int);
PLATFORM_MSABI int three_bytes_then_code(int);
PLATFORM_MSABI int jmp_then_code(int);
PLATFORM_MSABI int hot_patch_mov_ret(int);
PLATFORM_MSABI int hot_patch_jmp(int);
PLATFORM_MSABI int jrcxz_out(int);
PLATFORM_MSABI int loop_into_patch(int);

// A Target takes no arguments and returns nothing, so the outcome of its branch comes back to the
// tests as this function's int.
PLATFORM_MSABI int call_with_flags(int a, int b, Target target);
PLATFORM_MSABI void forwarding_replacement();
// Cleared before a call and expected to be 1 after it. It is volatile because the compiler does
// not see the write and must load the value again.
extern volatile std::uint8_t forwarder_ran;
// Must hold the trampoline's address before a target patched with forwarding_replacement is
// called.
extern std::uintptr_t forwarder_target;
CONDITIONS(DECLARE_JCC)
PLATFORM_MSABI void loop_short_within();
PLATFORM_MSABI void loop_near_within();
PLATFORM_MSABI void loop_instruction_within();

PLATFORM_MSABI void count_long_first(std::uint64_t*);
extern const char count_long_first_end[];
PLATFORM_MSABI void count_short_first(std::uint64_t*);
extern const char count_short_first_end[];
PLATFORM_MSABI int spin_in_patch(const volatile std::uint8_t*);
extern const char spin_in_patch_end[];
PLATFORM_MSABI void count_hot(std::uint64_t*);
extern const char count_hot_end[];
PLATFORM_MSABI void frame_then_call();
}

namespace hooking {
namespace {

void* address_of(auto function) { return reinterpret_cast<void*>(function); }

// The replacement of the int(int) cases: counts, and calls the original.
InlineHook* active_hook = nullptr;
// A plain int is enough because the int cases call from one thread; the threaded tests count in
// the atomic replaced_calls.
int replacement_calls = 0;
// Calls on through the trampoline. Calling the hooked function by its own name would enter the
// patch again and recurse without end. active_hook must point to a live hook by then.
PLATFORM_MSABI int calling_replacement(int value) {
  ++replacement_calls;
  return active_hook->original<IntFn>()(value);
}

// The hook leaves by move because it cannot be copied. The error text is built only when a check
// fails, as error() has a meaning only then.
InlineHook hook_and_enable(void* target, void* replacement) {
  auto hook = InlineHook::create(target, replacement);
  EXPECT_TRUE(hook.has_value()) << describe(hook.error());
  auto enabled = hook->enable();
  EXPECT_TRUE(enabled.has_value()) << describe(enabled.error());
  return std::move(hook).value();
}

struct IntCase {
  const char* name;
  IntFn function;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const IntCase& test, std::ostream* out) { *out << test.name; }

class HookedFunction : public testing::TestWithParam<IntCase> {};

// The hooked function, entered through the patch and the replacement, and
// the original called through the trampoline give what the function gave
// before it was hooked.
TEST_P(HookedFunction, KeepsItsResults) {
  const IntFn function = GetParam().function;
  // Has to stand before the first call: an AVX instruction on a CPU without AVX raises an
  // invalid-opcode fault, which would end the whole test program.
  if (function == &avx_load && !__builtin_cpu_supports("avx")) GTEST_SKIP() << "the CPU has no AVX";
  const std::array<int, 5> inputs{0, 1, 2, 3, -7};
  std::array<int, inputs.size()> before{};
  for (std::size_t i = 0; i < inputs.size(); ++i) before[i] = function(inputs[i]);

  InlineHook hook = hook_and_enable(address_of(function), address_of(&calling_replacement));
  // The replacement dereferences this on each call, so it is set before the first patched call. A
  // test that enables calling_replacement points it at its own local hook.
  active_hook = &hook;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    replacement_calls = 0;
    EXPECT_EQ(function(inputs[i]), before[i]) << "input " << inputs[i];
    // Equal results alone would also come from a function that was never patched; the count shows
    // that the call went through the replacement.
    EXPECT_EQ(replacement_calls, 1);
    EXPECT_EQ(hook.original<IntFn>()(inputs[i]), before[i]) << "input " << inputs[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HookedFunction,
                         testing::Values(IntCase{"rip_lea", &rip_lea}, IntCase{"rip_mov", &rip_mov},
                                         IntCase{"rip_cmp_imm8", &rip_cmp_imm8},
                                         IntCase{"rip_cmp_imm32", &rip_cmp_imm32}, IntCase{"sse_load", &sse_load},
                                         IntCase{"avx_load", &avx_load}, IntCase{"call_rel32", &call_rel32},
                                         IntCase{"three_bytes_then_int3", &three_bytes_then_int3},
                                         IntCase{"three_bytes_then_nop", &three_bytes_then_nop},
                                         IntCase{"hot_patch_jmp", &hot_patch_jmp}),
                         [](const auto& test) { return std::string(test.param.name); });

struct RefusedCase {
  const char* name;
  IntFn function;
  HookError::Kind kind;
  std::size_t offset;  // of the offending instruction
};
void PrintTo(const RefusedCase& test, std::ostream* out) { *out << test.name; }

class RefusedFunction : public testing::TestWithParam<RefusedCase> {};

// The error names the instruction at which planning stopped. In three_bytes_then_code the flow
// ends with the instruction at offset 2, before the five bytes of the patch are covered, and what
// follows is not padding. jrcxz_out is refused at offset 0 because form_of accepts that kind of
// branch only when it lands inside the copied bytes.
TEST_P(RefusedFunction, NamesTheKindAndTheInstruction) {
  const RefusedCase& refused = GetParam();
  const auto target = reinterpret_cast<std::uintptr_t>(refused.function);
  // Eight bytes cover the five-byte patch, so the comparison below shows that a refused create
  // wrote nothing there.
  std::array<std::uint8_t, 8> bytes_before{};
  std::memcpy(bytes_before.data(), address_of(refused.function), bytes_before.size());

  const auto hook = InlineHook::create(address_of(refused.function), address_of(&calling_replacement));
  ASSERT_FALSE(hook.has_value());
  EXPECT_EQ(hook.error().kind, refused.kind) << describe(hook.error());
  EXPECT_EQ(hook.error().address, target + refused.offset) << describe(hook.error());
  EXPECT_EQ(std::memcmp(bytes_before.data(), address_of(refused.function), bytes_before.size()), 0);
  // The refused functions must still run: for the input 5, jrcxz_out gives 1 and the other two
  // give the input back.
  EXPECT_EQ(refused.function(5), refused.function == &jrcxz_out ? 1 : 5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFunction,
    testing::Values(RefusedCase{"three_bytes_then_code", &three_bytes_then_code, HookError::Kind::FunctionTooShort, 2},
                    RefusedCase{"jmp_then_code", &jmp_then_code, HookError::Kind::FunctionTooShort, 0},
                    RefusedCase{"jrcxz_out", &jrcxz_out, HookError::Kind::UnsupportedBranch, 0},
                    RefusedCase{"loop_into_patch", &loop_into_patch, HookError::Kind::BranchIntoPatchedBytes, 7}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(InlineHook, RefusesUnmappedTargets) {
  // 0x10 is not null but lies in the same unmapped first page, so a mere null check in create
  // would not pass this test.
  for (const std::uintptr_t address : {std::uintptr_t{0}, std::uintptr_t{0x10}}) {
    const auto hook = InlineHook::create(reinterpret_cast<void*>(address), address_of(&calling_replacement));
    ASSERT_FALSE(hook.has_value());
    EXPECT_EQ(hook.error().kind, HookError::Kind::UnreadableTarget);
    EXPECT_EQ(hook.error().address, address);
  }
}

// Copies a position-independent function into fresh executable memory.
template <class Fn>
Fn copy_function(Fn function, const char* end) {
  const auto begin = reinterpret_cast<const char*>(function);
  const auto size = static_cast<std::size_t>(end - begin);
  // A new copy for each call lets a test hook the same code many times without patching the linked
  // function.
  const auto memory = platform::allocate_executable(0, UINTPTR_MAX, reinterpret_cast<std::uintptr_t>(begin), size);
  EXPECT_TRUE(memory.has_value());
  std::memcpy(reinterpret_cast<void*>(*memory), begin, size);
  // Must follow the write and precede the first call, so that the processor does not run stale
  // bytes from this address.
  platform::flush_instruction_cache(*memory, size);
  return reinterpret_cast<Fn>(*memory);
}

// Shared by several tests and never reset by some of them, so those compare against a value read
// beforehand. Relaxed order is enough for a counter that is compared after the calling threads
// have been joined.
std::atomic<std::uint64_t> replaced_calls{0};
PLATFORM_MSABI void counting_replacement(std::uint64_t*) { replaced_calls.fetch_add(1, std::memory_order_relaxed); }

// Where the E9 at `jump` goes.
std::uintptr_t jump_destination(const std::uint8_t* jump) {
  EXPECT_EQ(jump[0], 0xE9);
  std::int32_t distance = 0;
  std::memcpy(&distance, jump + 1, sizeof distance);
  // The distance counts from the end of the jump and is sign-extended first, so that backward
  // jumps work: E9 FB FF FF FF holds -5 and leads to jump + 5 - 5, the jump itself.
  return reinterpret_cast<std::uintptr_t>(jump) + patch_size +
         static_cast<std::uintptr_t>(static_cast<std::int64_t>(distance));
}

// Where the relay FF 25 at `relay` goes.
std::uintptr_t relay_destination(std::uintptr_t relay) {
  const auto* code = reinterpret_cast<const std::uint8_t*>(relay);
  EXPECT_EQ(code[0], 0xFF);
  EXPECT_EQ(code[1], 0x25);
  std::int32_t literal = 0;
  std::memcpy(&literal, code + 2, sizeof literal);
  std::uintptr_t destination = 0;
  // The literal counts from the end of the six-byte FF 25 instruction, so a literal of 0 means
  // that the 8-byte destination follows it directly.
  std::memcpy(&destination, code + 6 + literal, sizeof destination);
  return destination;
}

// The patch jumps straight to a replacement within its reach, and through a
// relay (FF 25) to one beyond it; enabling twice changes nothing.
TEST(InlineHook, JumpsStraightToANearReplacementAndThroughARelayToAFarOne) {
  const CountFn near_target = copy_function(&count_long_first, count_long_first_end);
  InlineHook hook = hook_and_enable(address_of(near_target), address_of(&counting_replacement));
  const auto* target = reinterpret_cast<const std::uint8_t*>(address_of(near_target));
  std::array<std::uint8_t, patch_size> patch{};
  std::memcpy(patch.data(), target, patch.size());
  // Holds because the copy lies within a rel32 of the replacement; otherwise the destination would
  // be a relay.
  EXPECT_EQ(jump_destination(target), reinterpret_cast<std::uintptr_t>(&counting_replacement));
  ASSERT_TRUE(hook.enable().has_value());
  EXPECT_EQ(std::memcmp(patch.data(), target, patch.size()), 0);

  // add qword ptr [rcx], 2; ret: 4 GiB above the target.
  const std::uintptr_t far_window = reinterpret_cast<std::uintptr_t>(target) + (std::uintptr_t{1} << 32);
  // A rel32 reaches just under 2 GiB upwards, so a replacement in this 1 GiB window, which starts
  // 4 GiB up, cannot be the direct destination of the patch.
  const auto far = platform::allocate_executable(far_window, far_window + (std::uintptr_t{1} << 30), far_window, 5);
  if (!far) GTEST_SKIP() << "no free memory 4 GiB above the target";
  const std::array<std::uint8_t, 5> add_two{0x48, 0x83, 0x01, 0x02, 0xC3};
  std::memcpy(reinterpret_cast<void*>(*far), add_two.data(), add_two.size());
  platform::flush_instruction_cache(*far, add_two.size());

  const CountFn far_target = copy_function(&count_long_first, count_long_first_end);
  InlineHook far_hook = hook_and_enable(address_of(far_target), reinterpret_cast<void*>(*far));
  EXPECT_EQ(relay_destination(jump_destination(reinterpret_cast<const std::uint8_t*>(address_of(far_target)))), *far);
  std::uint64_t counter = 0;
  // The far code adds 2 where the copied function adds 1, so the counter tells them apart: 2 after
  // the patched call, then 3 after the original.
  far_target(&counter);
  EXPECT_EQ(counter, 2u);
  far_hook.original<CountFn>()(&counter);
  EXPECT_EQ(counter, 3u);
}

// The relays that an E9 at the target reaches with int3 in their
// displacements at every offset asked for, and that jump to the replacement.
TEST(TrapRelay, PutsInt3WhereInstructionsStartInsideThePatch) {
  const auto target = reinterpret_cast<std::uintptr_t>(&rip_mov);
  const auto replacement = reinterpret_cast<std::uintptr_t>(&calling_replacement);
  const std::vector<std::vector<std::size_t>> cases{{1}, {2}, {3}, {4}, {1, 4}, {2, 3}, {1, 2, 3, 4}};
  for (const std::vector<std::size_t>& boundaries : cases) {
    std::string offsets;
    for (const std::size_t boundary : boundaries) offsets += " " + std::to_string(boundary);
    SCOPED_TRACE("int3 at" + offsets);
    // The second in a place of its own, 14 bytes from the first at least;
    // with every byte fixed there is one place only.
    std::vector<std::uintptr_t> relays;
    for (int placed = 0; placed < 2; ++placed) {
      const auto relay = place_trap_relay(target, boundaries, replacement);
      if (placed == 1 && boundaries.size() == 4) {
        EXPECT_FALSE(relay.has_value());
        break;
      }
      ASSERT_TRUE(relay.has_value());
      const auto distance = static_cast<std::int64_t>(*relay - (target + patch_size));
      ASSERT_GE(distance, INT32_MIN);
      ASSERT_LE(distance, INT32_MAX);
      const auto displacement = static_cast<std::uint32_t>(distance);
      for (const std::size_t boundary : boundaries) EXPECT_EQ((displacement >> (8 * (boundary - 1))) & 0xFF, 0xCCu);
      EXPECT_EQ(relay_destination(*relay), replacement);
      relays.push_back(*relay);
    }
    if (relays.size() == 2) {
      EXPECT_GE(relays[0] > relays[1] ? relays[0] - relays[1] : relays[1] - relays[0], 14u);
    }
  }
}

// A function too short for the patch, with padding above it: the E9 goes
// into the padding, and EB F9 over the first instruction jumps to it; the
// bytes after that instruction stay as they were.
TEST(InlineHook, HotPatchesThroughThePaddingAbove) {
  const auto address = reinterpret_cast<std::uintptr_t>(address_of(&hot_patch_mov_ret));
  const auto* target = reinterpret_cast<const std::uint8_t*>(address);
  std::array<std::uint8_t, 8> after{};
  // The snapshot starts behind the two-byte short jump, the only bytes that may change from the
  // entry onwards.
  std::memcpy(after.data(), target + short_jump_size, after.size());
  InlineHook hook = hook_and_enable(address_of(&hot_patch_mov_ret), address_of(&calling_replacement));
  EXPECT_EQ(target[0], 0xEB);
  // F9 is -7, counted from the end of the short jump: address + 2 - 7 = address - 5, where the
  // five-byte E9 begins.
  EXPECT_EQ(target[1], 0xF9);
  EXPECT_EQ(jump_destination(reinterpret_cast<const std::uint8_t*>(address - patch_size)),
            reinterpret_cast<std::uintptr_t>(&calling_replacement));
  // For a hot patch the plan covers only the short jump's two bytes, so the trampoline returns to
  // the code behind the copied instruction. That code must still be the original.
  EXPECT_EQ(std::memcmp(after.data(), target + short_jump_size, after.size()), 0);

  active_hook = &hook;
  replacement_calls = 0;
  EXPECT_EQ(hot_patch_mov_ret(41), 41);
  EXPECT_EQ(replacement_calls, 1);
  EXPECT_EQ(hook.original<IntFn>()(-3), -3);
}

// A copy would give one patch and one trampoline two owners.
static_assert(!std::is_copy_constructible_v<InlineHook> && !std::is_copy_assignable_v<InlineHook>);
// With a noexcept move, a std::vector of hooks can grow without the risk of being left half moved.
static_assert(std::is_nothrow_move_constructible_v<InlineHook> && std::is_nothrow_move_assignable_v<InlineHook>);

// The moved hook works where it went; the moved-from one holds nothing and
// refuses to be enabled.
TEST(InlineHook, MovesItsOwnership) {
  const CountFn function = copy_function(&count_long_first, count_long_first_end);
  auto created = InlineHook::create(address_of(function), address_of(&counting_replacement));
  ASSERT_TRUE(created.has_value());
  InlineHook moved = std::move(*created);
  // The moved-from hook is read on purpose: a target and a trampoline of 0 are its empty state.
  EXPECT_EQ(created->target(), 0u);
  EXPECT_EQ(created->trampoline(), 0u);
  EXPECT_FALSE(created->enable().has_value());

  ASSERT_TRUE(moved.enable().has_value());
  EXPECT_TRUE(moved.enabled());
  EXPECT_FALSE(created->enabled());
  const std::uint64_t before = replaced_calls.load();
  // The null pointer is harmless only because the patch leads to counting_replacement, which
  // ignores its argument; the copied function itself would write through it.
  function(nullptr);
  EXPECT_EQ(replaced_calls.load(), before + 1);
}

struct DisableCase {
  const char* name;
  std::vector<std::uint8_t> above;  // the bytes before the function
  std::vector<std::uint8_t> code;   // an int(int) function
};
void PrintTo(const DisableCase& test, std::ostream* out) { *out << test.name; }

class DisabledHook : public testing::TestWithParam<DisableCase> {};

// Disabling puts back every byte the patch overwrote, the padding above a
// hot patch included; the original stays callable, and the hook can be
// enabled and disabled again.
TEST_P(DisabledHook, RestoresTheTargetsBytes) {
  const DisableCase& test = GetParam();
  const std::size_t size = test.above.size() + test.code.size();
  const auto memory = platform::allocate_executable(0, UINTPTR_MAX, reinterpret_cast<std::uintptr_t>(&rip_mov), size);
  ASSERT_TRUE(memory.has_value());
  auto* bytes = reinterpret_cast<std::uint8_t*>(*memory);
  std::ranges::copy(test.above, bytes);
  std::ranges::copy(test.code, bytes + test.above.size());
  platform::flush_instruction_cache(*memory, size);
  const std::vector<std::uint8_t> before(bytes, bytes + size);
  const auto function = reinterpret_cast<IntFn>(bytes + test.above.size());
  const int expected = function(41);

  InlineHook hook = hook_and_enable(address_of(function), address_of(&calling_replacement));
  active_hook = &hook;
  ASSERT_NE(std::vector<std::uint8_t>(bytes, bytes + size), before);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(hook.disable().has_value());
    EXPECT_FALSE(hook.enabled());
    EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), before);
    replacement_calls = 0;
    EXPECT_EQ(function(41), expected);
    EXPECT_EQ(hook.original<IntFn>()(41), expected);
    EXPECT_EQ(replacement_calls, 0);
    ASSERT_TRUE(hook.disable().has_value());

    ASSERT_TRUE(hook.enable().has_value());
    EXPECT_EQ(function(41), expected);
    EXPECT_EQ(replacement_calls, 1);
  }
  InlineHook* const twice[] = {&hook, &hook};
  ASSERT_TRUE(InlineHook::disable_all(twice).has_value());
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + size), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, DisabledHook,
                         testing::Values(
                             // mov eax, ecx; add eax, 1; ret
                             DisableCase{"two_instructions", {}, {0x89, 0xC8, 0x83, 0xC0, 0x01, 0xC3}},
                             // mov eax, ecx; ret, then xor eax, eax; ret below padding of int3 and nop
                             DisableCase{"hot_patch",
                                         {0xCC, 0x90, 0xCC, 0x90, 0xCC, 0x90, 0xCC, 0x90},
                                         {0x89, 0xC8, 0xC3, 0x31, 0xC0, 0xC3}}),
                         [](const auto& test) { return std::string(test.param.name); });

// One call enables many hooks; hooks already enabled or listed twice are
// taken once. When one of them cannot be enabled, none is.
TEST(InlineHook, EnablesManyAtOnce) {
  constexpr std::size_t count = 50;
  std::vector<CountFn> functions;
  std::vector<InlineHook> hooks;
  for (std::size_t i = 0; i < count; ++i) {
    functions.push_back(copy_function(&count_long_first, count_long_first_end));
    auto hook = InlineHook::create(address_of(functions.back()), address_of(&counting_replacement));
    ASSERT_TRUE(hook.has_value()) << describe(hook.error());
    hooks.push_back(std::move(*hook));
  }
  std::vector<InlineHook*> batch;
  // The pointers are taken once hooks is full, because a growing vector would move the hooks and
  // leave the pointers dangling.
  for (InlineHook& hook : hooks) batch.push_back(&hook);

  auto unusable = InlineHook::create(address_of(functions[0]), address_of(&counting_replacement));
  ASSERT_TRUE(unusable.has_value());
  // Empties *unusable, which keeps no target. This is why enable_all reports address 0 for it
  // below.
  const InlineHook moved_away = std::move(*unusable);
  // The empty hook comes last, behind 50 usable ones, so the checks below show that a failure
  // leaves those disabled too.
  batch.push_back(&*unusable);
  const auto refused = InlineHook::enable_all(batch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HookError::Kind::ProtectionFailed);
  EXPECT_EQ(refused.error().address, 0u);
  std::uint64_t counter = 0;
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_FALSE(hooks[i].enabled());
    functions[i](&counter);
  }
  // All 50 functions are still unpatched, and each adds 1 to the counter.
  EXPECT_EQ(counter, count);

  // Drops the empty hook. The batch then holds hooks[3], which is already enabled, and hooks[7]
  // twice.
  batch.pop_back();
  ASSERT_TRUE(hooks[3].enable().has_value());
  batch.push_back(&hooks[7]);
  ASSERT_TRUE(InlineHook::enable_all(batch).has_value());
  const std::uint64_t before = replaced_calls.load();
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_TRUE(hooks[i].enabled());
    functions[i](&counter);
    hooks[i].original<CountFn>()(&counter);
  }
  EXPECT_EQ(replaced_calls.load(), before + count);
  // The patched calls went to the replacement and left the counter at 50; the 50 calls through the
  // trampolines bring it to 100.
  EXPECT_EQ(counter, 2 * count);
  EXPECT_TRUE(InlineHook::enable_all(batch).has_value());
}

TEST(HookError, DescribesKindAndAddress) {
  EXPECT_EQ(describe({HookError::Kind::UnsupportedInstruction, 0x7ff6a1b2c3d4}),
            "unsupported instruction at 0x7ff6a1b2c3d4");
  EXPECT_EQ(describe({HookError::Kind::DisplacementOutOfRange, 0}), "displacement out of range at 0x0");
  EXPECT_EQ(kind_name(HookError::Kind::FunctionTooShort), "function_too_short");
  EXPECT_EQ(describe({HookError::Kind::BranchIntoPatchedBytes, 0x1007}), "branch into patched bytes at 0x1007");
}

// Conditional branches and loops in the copied bytes, checked through the
// forwarding replacement, which keeps the flags that call_with_flags set.
struct FlagInput {
  // The operands of a compare: {1, 2} gives -1 and sets CF and SF, while {INT_MIN, 1} overflows to
  // INT_MAX and sets OF with SF clear.
  int a;
  int b;
};
// Between them these set and clear each of CF, ZF, SF, OF and PF.
constexpr std::array<FlagInput, 10> flag_inputs{
    {{0, 0}, {1, 2}, {2, 1}, {-1, 1}, {1, -1}, {INT_MIN, 1}, {INT_MAX, -1}, {3, 0}, {1, 0}, {-5, -5}}};

// Compares a target's results before and after hooking. A replacement like calling_replacement
// would not do here, since its increment changes the flags before the copied branch can read them.
void expect_same_with_flags(Target target, std::span<const FlagInput> inputs) {
  std::vector<int> before;
  for (const FlagInput& input : inputs) before.push_back(call_with_flags(input.a, input.b, target));

  const InlineHook hook = hook_and_enable(address_of(target), address_of(&forwarding_replacement));
  // Set after enabling, because the trampoline belongs to this hook, and before the first patched
  // call, which forwards to it.
  forwarder_target = hook.trampoline();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    forwarder_ran = 0;
    EXPECT_EQ(call_with_flags(inputs[i].a, inputs[i].b, target), before[i])
        << "cmp " << inputs[i].a << ", " << inputs[i].b;
    EXPECT_EQ(forwarder_ran, 1);
  }
}

#define JCC_ROW(cc) \
  {&jcc_short_out_##cc, &jcc_near_out_##cc, &jcc_short_back_##cc, &jcc_near_back_##cc, &jcc_short_within_##cc},
// Indexed by condition code, then by form, so jcc_functions[4][0] is the short je that leaves the
// copied bytes.
constexpr Target jcc_functions[16][5] = {CONDITIONS(JCC_ROW)};
constexpr std::array<const char*, 5> jcc_forms{"short out", "near out", "short backwards out", "near backwards out",
                                               "short within"};
// The position is the condition code. Neighbours are opposites, e at 4 and ne at 5, which is what
// build_trampoline relies on when it inverts a condition by flipping the lowest bit.
constexpr std::array<const char*, 16> condition_names{"o", "no", "b", "ae", "e", "ne", "be", "a",
                                                      "s", "ns", "p", "np", "l", "ge", "le", "g"};

class ConditionalBranch : public testing::TestWithParam<int> {};

TEST_P(ConditionalBranch, KeepsItsOutcomeForEveryCondition) {
  const auto form = static_cast<std::size_t>(GetParam());
  for (std::size_t cc = 0; cc < 16; ++cc) {
    SCOPED_TRACE(std::string("j") + condition_names[cc] + ", " + jcc_forms[form]);
    const Target target = jcc_functions[cc][form];
    // The inputs reach both outcomes of every condition.
    std::set<int> outcomes;
    for (const FlagInput& input : flag_inputs) outcomes.insert(call_with_flags(input.a, input.b, target));
    // Without both outcomes, a condition that was never met would pass without its taken path
    // being run.
    EXPECT_EQ(outcomes.size(), 2u);
    // For the forms that leave the copied bytes, the trampoline holds the inverted branch over an
    // FF 25 jump: a je becomes 75 06, which skips the six-byte jump when the values differ.
    expect_same_with_flags(target, flag_inputs);
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ConditionalBranch, testing::Range(0, 5), [](const auto& test) {
  std::string name = jcc_forms[static_cast<std::size_t>(test.param)];
  // GoogleTest does not allow spaces in test names, so "short out" becomes "short_out".
  for (char& c : name) {
    if (c == ' ') c = '_';
  }
  return name;
});

// ecx passes adding edx: backward branches to the first copied instruction.
TEST(ConditionalBranch, LoopsBackWithinTheCopiedBytes) {
  // The pass counts stay above zero: the loop instruction decrements before it tests, so a count
  // of 0 would wrap round to a huge number of passes.
  constexpr std::array<FlagInput, 3> counts{{{1, 5}, {3, 7}, {40, -2}}};
  for (const Target target : {&loop_short_within, &loop_near_within, &loop_instruction_within}) {
    expect_same_with_flags(target, counts);
    // The comparison before and after would accept a sum that is wrong both times; 3 passes adding
    // 7 must give 21.
    EXPECT_EQ(call_with_flags(3, 7, target), 21);
  }
}

struct ConcurrentCase {
  const char* name;
  CountFn function;
  const char* end;
  std::size_t targets;  // one is enabled alone, several together
};
void PrintTo(const ConcurrentCase& test, std::ostream* out) { *out << test.name; }

class ConcurrentPatching : public testing::TestWithParam<ConcurrentCase> {};

// Eight threads call the targets without pause while the hooks are created,
// enabled and disabled; every call is counted once, by the original or by
// the replacement.
TEST_P(ConcurrentPatching, CountsEveryCall) {
#if !defined(_WIN32)
  if (GetParam().function == &count_short_first) {
    GTEST_SKIP() << "without suspending threads, a caller between the short first instructions would run the "
                    "patch's displacement bytes";
  }
#endif
  constexpr int rounds = 100;
  constexpr int thread_count = 8;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<CountFn> targets;
    for (std::size_t i = 0; i < GetParam().targets; ++i)
      targets.push_back(copy_function(GetParam().function, GetParam().end));
    std::atomic<std::uint64_t> original_calls{0};
    replaced_calls = 0;
    std::atomic<std::uint64_t> made_calls{0};
    std::atomic<int> running{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
      threads.emplace_back([&] {
        std::uint64_t calls = 0;
        running.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) {
          targets[calls % targets.size()](reinterpret_cast<std::uint64_t*>(&original_calls));
          ++calls;
        }
        made_calls.fetch_add(calls);
      });
    }
    while (running.load() < thread_count) std::this_thread::yield();

    std::vector<InlineHook> hooks;
    for (const CountFn target : targets) {
      auto hook = InlineHook::create(reinterpret_cast<void*>(target), address_of(&counting_replacement));
      ASSERT_TRUE(hook.has_value()) << describe(hook.error());
      hooks.push_back(std::move(*hook));
    }
    std::vector<InlineHook*> batch;
    for (InlineHook& hook : hooks) batch.push_back(&hook);
    const auto enabled = batch.size() == 1 ? hooks[0].enable() : InlineHook::enable_all(batch);
    ASSERT_TRUE(enabled.has_value()) << describe(enabled.error());
    // Until the replacement has been seen many times, or long enough to tell that it never will.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (replaced_calls.load() < 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    const auto disabled = batch.size() == 1 ? hooks[0].disable() : InlineHook::disable_all(batch);
    ASSERT_TRUE(disabled.has_value()) << describe(disabled.error());
    // And until the targets' own code has run as often again.
    const std::uint64_t original_before = original_calls.load();
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (original_calls.load() < original_before + 1000 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    stop = true;
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(made_calls.load(), original_calls.load() + replaced_calls.load());
    EXPECT_GE(original_calls.load(), original_before + 1000);
    EXPECT_GE(replaced_calls.load(), 1000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ConcurrentPatching,
    testing::Values(ConcurrentCase{"long_first_instruction", &count_long_first, count_long_first_end, 1},
                    ConcurrentCase{"short_first_instructions", &count_short_first, count_short_first_end, 1},
                    ConcurrentCase{"long_first_instruction_batch", &count_long_first, count_long_first_end, 3},
                    ConcurrentCase{"short_first_instructions_batch", &count_short_first, count_short_first_end, 3}),
    [](const auto& test) { return std::string(test.param.name); });

struct ThroughTheTargetCase {
  const char* name;
  CountFn function;
  const char* end;
  std::size_t offset;  // of the target from an aligned 8-byte word
  bool native;         // safe without a trap handler too
};
void PrintTo(const ThroughTheTargetCase& test, std::ostream* out) { *out << test.name; }

class ThroughTheTarget : public testing::TestWithParam<ThroughTheTargetCase> {};

// Threads call the target without pause while its hook is enabled and
// disabled many times, each time until the other side has been seen: every
// call is counted once, by the original or by the replacement.
TEST_P(ThroughTheTarget, CountsEveryCallWhileEnabledAndDisabled) {
  const ThroughTheTargetCase& test = GetParam();
#if !defined(_WIN32)
  if (!test.native) GTEST_SKIP() << "written byte by byte without a trap handler";
#endif
  // The padding above a hot patch comes along.
  constexpr std::size_t above = patch_size;
  const auto begin = reinterpret_cast<const char*>(test.function) - above;
  const auto size = static_cast<std::size_t>(test.end - begin);
  const auto memory = platform::allocate_executable(0, UINTPTR_MAX, reinterpret_cast<std::uintptr_t>(begin), 16 + size);
  ASSERT_TRUE(memory.has_value());
  const std::uintptr_t target = *memory + 8 + test.offset;
  std::memcpy(reinterpret_cast<void*>(target - above), begin, size);
  platform::flush_instruction_cache(target - above, size);

  std::atomic<std::uint64_t> original_calls{0};
  replaced_calls = 0;
  std::atomic<std::uint64_t> made_calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::uint64_t calls = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        reinterpret_cast<CountFn>(target)(reinterpret_cast<std::uint64_t*>(&original_calls));
        ++calls;
      }
      made_calls.fetch_add(calls);
    });
  }
  auto hook = InlineHook::create(reinterpret_cast<void*>(target), address_of(&counting_replacement));
  ASSERT_TRUE(hook.has_value()) << describe(hook.error());
  const auto until_more = [](const std::atomic<std::uint64_t>& calls) {
    const std::uint64_t before = calls.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() < before + 1000 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    return calls.load() >= before + 1000;
  };
  bool seen = true;
  for (int round = 0; round < 200 && seen; ++round) {
    ASSERT_TRUE(hook->enable().has_value());
    seen = until_more(replaced_calls);
    ASSERT_TRUE(hook->disable().has_value());
    seen = seen && until_more(original_calls);
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(made_calls.load(), original_calls.load() + replaced_calls.load());
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ThroughTheTarget,
    testing::Values(ThroughTheTargetCase{"long_first_one_word", &count_long_first, count_long_first_end, 0, true},
                    ThroughTheTargetCase{"long_first_straddling", &count_long_first, count_long_first_end, 4, false},
                    ThroughTheTargetCase{"short_first_one_word", &count_short_first, count_short_first_end, 0, false},
                    ThroughTheTargetCase{"short_first_straddling", &count_short_first, count_short_first_end, 4, false},
                    ThroughTheTargetCase{"hot_patch_padding_straddling", &count_hot, count_hot_end, 4, false},
                    ThroughTheTargetCase{"hot_patch_short_jump_straddling", &count_hot, count_hot_end, 7, false}),
    [](const auto& test) { return std::string(test.param.name); });

using SpinFn = int(PLATFORM_MSABI*)(const volatile std::uint8_t*);
PLATFORM_MSABI int spin_replacement(const volatile std::uint8_t*) { return 2; }

class ThreadInsideThePatch : public testing::TestWithParam<std::size_t> {};

// A thread spinning inside the bytes that the patch replaces continues in
// the trampoline and spins on there, unharmed, until released, also after
// the hook has been disabled: trapped where the patch is one store (at an
// aligned target), moved by the freeze where it straddles two words.
TEST_P(ThreadInsideThePatch, ContinuesInTheTrampoline) {
#if !defined(_WIN32)
  GTEST_SKIP() << "threads are trapped or moved only on Windows";
#endif
  const auto size = static_cast<std::size_t>(spin_in_patch_end - reinterpret_cast<const char*>(&spin_in_patch));
  const auto memory = platform::allocate_executable(0, UINTPTR_MAX, reinterpret_cast<std::uintptr_t>(&spin_in_patch),
                                                    GetParam() + size);
  ASSERT_TRUE(memory.has_value());
  std::memcpy(reinterpret_cast<void*>(*memory + GetParam()), address_of(&spin_in_patch), size);
  platform::flush_instruction_cache(*memory, GetParam() + size);
  const auto spin = reinterpret_cast<SpinFn>(*memory + GetParam());

  volatile std::uint8_t release = 0;
  std::atomic<bool> started{false};
  int result = 0;
  std::thread spinner([&] {
    started = true;
    result = spin(&release);
  });
  while (!started) std::this_thread::yield();
  platform::sleep_ms(50);

  InlineHook hook = hook_and_enable(address_of(spin), address_of(&spin_replacement));
  if (GetParam() == 0) {
    // int3 where the instructions at offsets 1 and 4 began.
    const auto* patch = reinterpret_cast<const std::uint8_t*>(address_of(spin));
    EXPECT_EQ(patch[1], 0xCC);
    EXPECT_EQ(patch[4], 0xCC);
  }
  platform::sleep_ms(50);
  EXPECT_EQ(spin(&release), 2);
  // Still spinning in the trampoline when the hook comes off, where it stays.
  ASSERT_TRUE(hook.disable().has_value());
  platform::sleep_ms(50);
  release = 1;
  spinner.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(spin(&release), 1);
}

INSTANTIATE_TEST_SUITE_P(Placements, ThreadInsideThePatch, testing::Values(0, 4), [](const auto& test) {
  return std::string(test.param == 0 ? "one_store" : "straddling_two_words");
});

extern "C" PLATFORM_MSABI void throwing_callee() { throw std::runtime_error("thrown below the trampoline"); }

InlineHook* frame_hook = nullptr;
PLATFORM_MSABI void calling_frame_replacement() {
  frame_hook->original<Target>()();
  ++replacement_calls;  // after the call, so that it is no tail call
}

// The address that a call from inside a try block of its own returns to;
// called through a pointer the compiler cannot see through, so that the
// call stays inside the try block.
[[gnu::noinline]] void* return_address() { return __builtin_return_address(0); }
void* (*volatile return_address_function)() = &return_address;
[[gnu::noinline]] void* address_inside_a_try_block() {
  void* address = nullptr;
  try {
    address = return_address_function();
  } catch (...) {
    address = nullptr;
  }
  return address;
}

// Leaves `value` in the stack below the caller, as earlier calls leave
// return addresses there on a busy stack.
[[gnu::noinline]] void fill_stack_below(void* value) {
  void* volatile slots[512];
  for (void* volatile& slot : slots) slot = value;
}

// The trampoline copies sub rsp, 0x28 and the call: while the callee throws,
// its return address lies in the trampoline, below 0x28 bytes of the stack
// that the trampoline took. The exception unwinds through that frame to the
// caller's handler, also when those bytes hold a return address into another
// function's try block.
TEST(InlineHook, ExceptionsUnwindThroughTheTrampoline) {
#if !defined(_WIN32)
  GTEST_SKIP() << "natively trampolines have no unwind information";
#endif
  const auto call_and_catch = [] {
    fill_stack_below(address_inside_a_try_block());
    try {
      frame_then_call();
    } catch (const std::runtime_error&) {
      return true;
    }
    return false;
  };
  ASSERT_TRUE(call_and_catch());

  InlineHook hook = hook_and_enable(address_of(&frame_then_call), address_of(&calling_frame_replacement));
  frame_hook = &hook;
  replacement_calls = 0;
  EXPECT_TRUE(call_and_catch());
  EXPECT_EQ(replacement_calls, 0);  // the exception left it before its count
  ASSERT_TRUE(hook.disable().has_value());
}

// A target whose data lies almost 2 GiB away: the trampoline goes where the
// copied instruction still reaches the data, and a trampoline placed out of
// its reach is refused.
TEST(InlineHook, KeepsFarDataInReach) {
  constexpr std::uintptr_t gib2 = std::uintptr_t{1} << 31;
  const auto code =
      platform::allocate_executable(0, UINTPTR_MAX, reinterpret_cast<std::uintptr_t>(&rip_mov) + (1u << 28), 4096);
  ASSERT_TRUE(code.has_value());
  // The data starts 64 KiB to 2 MiB short of 2 GiB above the code. At the upper limit,
  // keep_in_reach lets the end of the copied instruction lie no more than 0xFFFF bytes below the
  // code.
  const auto data =
      platform::allocate_executable(*code + gib2 - 0x200000, *code + gib2 - 0x10000, *code + gib2 - 0x10000, 4096);
  if (!data) GTEST_SKIP() << "no free memory almost 2 GiB above the code";

  constexpr std::int32_t value = 0x1234ABCD;
  std::memcpy(reinterpret_cast<void*>(*data), &value, sizeof value);
  // mov eax, [rip + data]; ret
  std::array<std::uint8_t, 7> function{0x8B, 0x05, 0, 0, 0, 0, 0xC3};
  // Counted from the end of the six-byte mov. With the data at the upper limit it is 0x7FFF0000 -
  // 6 = 0x7FFEFFFA, which still fits a signed 32-bit value.
  const auto displacement = static_cast<std::int32_t>(static_cast<std::int64_t>(*data - (*code + 6)));
  std::memcpy(function.data() + 2, &displacement, sizeof displacement);
  std::memcpy(reinterpret_cast<void*>(*code), function.data(), function.size());
  const auto target = reinterpret_cast<IntFn>(*code);
  // Shows that the handmade function works by itself, so that a later mismatch points to the hook.
  ASSERT_EQ(target(0), value);

  InlineHook hook = hook_and_enable(reinterpret_cast<void*>(*code), address_of(&calling_replacement));
  active_hook = &hook;
  replacement_calls = 0;
  EXPECT_EQ(target(0), value);
  EXPECT_EQ(replacement_calls, 1);
  // The subtraction is unsigned, so a trampoline above the data would wrap to a huge value and
  // fail here as well.
  EXPECT_LT(*data - hook.trampoline(), gib2);

  // Plans from the array, which still holds the original bytes, because the memory at *code now
  // begins with the patch.
  const auto plan = plan_trampoline(function, *code);
  ASSERT_TRUE(plan.has_value());
  // The six-byte mov and the five-byte jump back make 11 bytes, rounded up to 16; no absolute
  // addresses follow.
  std::vector<std::uint8_t> out(plan->size);
  // 16 MiB below the code is more than the at most 2 MiB of slack, so the displacement to the data
  // would exceed INT32_MAX.
  const auto refused = build_trampoline(*plan, function, *code - 0x1000000, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HookError::Kind::DisplacementOutOfRange);
  EXPECT_EQ(refused.error().address, *code);
}

}  // namespace
}  // namespace hooking
