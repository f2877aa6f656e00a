#include "hooking/hook.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "hooking/decoder.h"
#include "hooking/trampoline.h"
#include "platform/memory.h"
#include "platform/module_image.h"
#include "trap_relays.h"

namespace hooking {
namespace {

// Enough for every instruction that can start inside the patch.
constexpr std::size_t inspected_size = patch_size - 1 + max_instruction_length;

// The relay, when the replacement lies beyond the patch's reach: FF 25 and
// the replacement's address, 14 bytes, rounded up so that the trampoline's
// 8-byte addresses after it stay aligned.
constexpr std::size_t relay_size = 16;

// A RUNTIME_FUNCTION: begin, end and unwind information, each 32 bits.
constexpr std::size_t runtime_function_size = 12;

constexpr std::uintptr_t rel32_below = std::uintptr_t{1} << 31;
constexpr std::uintptr_t rel32_above = std::numeric_limits<std::int32_t>::max();

// How many bytes from `address` on can be read, up to `wanted`; 0 when none.
std::size_t readable_bytes(std::uintptr_t address, std::size_t wanted) {
  std::size_t available = 0;
  while (available < wanted) {
    const auto region = platform::query_region(address + available);
    if (!region || !region->readable) break;
    available = region->base + region->size - address;
  }
  return std::min(available, wanted);
}

// Patches of different hooks may share a page: one at a time, so that no one
// restores a protection another is still relying on.
std::mutex& patch_mutex() {
  static std::mutex& mutex = *new std::mutex;  // never destroyed: hooks may be enabled during exit
  return mutex;
}

// Code is not data shared through the C++ memory model: it is read and
// written with plain moves that no sanitizer instruments (ThreadSanitizer
// has no shadow for the image's code). An aligned 8-byte move is atomic.
std::uint64_t load_code_word(std::uintptr_t address) {
  std::uint64_t value = 0;
  asm volatile("movq (%1), %0" : "=r"(value) : "r"(address) : "memory");
  return value;
}
void store_code_word(std::uintptr_t address, std::uint64_t value) {
  asm volatile("movq %1, (%0)" : : "r"(address), "r"(value) : "memory");
}
void store_code_byte(std::uintptr_t address, std::uint8_t value) {
  asm volatile("movb %1, (%0)" : : "r"(address), "q"(value) : "memory");
}

// Other threads may run the target while it changes. When the bytes lie in
// one aligned 8-byte word they are written with one store, so no thread sees
// a mix of old and new bytes.
void write_code(std::uintptr_t address, std::span<const std::uint8_t> bytes) {
  const std::uintptr_t word = address & ~std::uintptr_t{7};
  if (address + bytes.size() > word + sizeof(std::uint64_t)) {
    for (std::size_t i = 0; i < bytes.size(); ++i) store_code_byte(address + i, bytes[i]);
    return;
  }
  std::uint64_t value = load_code_word(word);
  std::memcpy(reinterpret_cast<std::uint8_t*>(&value) + (address - word), bytes.data(), bytes.size());
  store_code_word(word, value);
}

// `size` bytes at `address` lie in one aligned 8-byte word.
bool in_one_word(std::uintptr_t address, std::size_t size = patch_size) {
  return address % sizeof(std::uint64_t) + size <= sizeof(std::uint64_t);
}

// One write of a hook's patch.
struct PatchWrite {
  std::uintptr_t address;
  std::array<std::uint8_t, patch_size> bytes;
  std::size_t size;
  // A bit per offset where a thread may be, before the write or after it:
  // where an instruction starts, or the written bytes hold an int3.
  std::uint8_t starts = 1;
};

#if defined(_WIN32)
constexpr std::uint8_t int3 = 0xCC;

// Writes bytes that no one store can write while other threads run, with
// the exception handler's traps at every offset of `starts`: int3 there
// first, then the bytes where no thread can be, then those where one may
// be, the first last. A thread arriving meanwhile traps and is moved on (to
// the trampoline, or where the padding's E9 leads); each step is seen by
// every processor before the next.
void write_in_stages(const PatchWrite& write) {
  const auto is_start = [&write](std::size_t offset) { return (write.starts >> offset & 1) != 0; };
  const auto step = [&write] {
    platform::flush_instruction_cache(write.address, write.size);
    platform::serialize_other_threads();
  };
  for (std::size_t offset = 0; offset < write.size; ++offset) {
    if (is_start(offset)) store_code_byte(write.address + offset, int3);
  }
  step();
  for (std::size_t offset = 1; offset < write.size; ++offset) {
    if (!is_start(offset)) store_code_byte(write.address + offset, write.bytes[offset]);
  }
  step();
  for (std::size_t offset = 1; offset < write.size; ++offset) {
    if (is_start(offset)) store_code_byte(write.address + offset, write.bytes[offset]);
  }
  step();
  store_code_byte(write.address, write.bytes[0]);
  platform::flush_instruction_cache(write.address, write.size);
}
#endif

PatchWrite jump(std::uintptr_t at, std::uintptr_t to) {
  PatchWrite write{at, {0xE9}, patch_size};
  const auto distance = static_cast<std::int32_t>(static_cast<std::int64_t>(to - (at + patch_size)));
  std::memcpy(write.bytes.data() + 1, &distance, sizeof distance);
  return write;
}

// The hooks of `hooks`, each once, whose state is `enabled`.
std::vector<InlineHook*> pending_hooks(std::span<InlineHook* const> hooks, bool enabled) {
  std::vector<InlineHook*> pending(hooks.begin(), hooks.end());
  std::ranges::sort(pending);
  pending.erase(std::ranges::unique(pending).begin(), pending.end());
  std::erase_if(pending, [enabled](const InlineHook* hook) { return hook->enabled() != enabled; });
  return pending;
}

// Writes every patch with one protection change per page: without `freeze`
// each with one store or in stages (Windows), with it under one freeze of
// the other threads, after moving each frozen
// thread that is about to run a `moves` instruction: all of them, or none
// when a page cannot be made writable or the threads cannot be frozen (then
// at `target`). Everything the freeze needs is prepared before it: a frozen
// thread may hold the heap's lock.
common::Expected<void, HookError> write_patches(std::span<const PatchWrite> writes,
                                                std::span<const platform::InstructionMove> moves, std::uintptr_t target,
                                                bool freeze) {
  std::vector<std::uintptr_t> pages;
  const std::uintptr_t page = platform::page_size();
  for (const PatchWrite& write : writes) {
    // A write may straddle two pages with different protections.
    pages.push_back(write.address / page * page);
    pages.push_back((write.address + write.size - 1) / page * page);
  }
  std::ranges::sort(pages);
  pages.erase(std::ranges::unique(pages).begin(), pages.end());

  std::vector<std::pair<std::uintptr_t, platform::PageProtection>> changed;
  changed.reserve(pages.size());
  const auto restore = [&] {
    for (const auto& [address, protection] : changed) {
      // The protection was just changed from this value; should putting it
      // back fail, the page stays writable, which harms no one.
      (void)platform::set_protection(address, 1, protection);
    }
  };
  for (const std::uintptr_t address : pages) {
    const auto old = platform::set_protection(address, 1, platform::read_write_execute());
    if (!old) {
      restore();
      return common::Unexpected{HookError{HookError::Kind::ProtectionFailed, address}};
    }
    changed.emplace_back(address, *old);
  }

  const auto write_all = [&] {
    for (const PatchWrite& write : writes) {
#if defined(_WIN32)
      if (!freeze && !in_one_word(write.address, write.size)) {
        write_in_stages(write);
        continue;
      }
#endif
      write_code(write.address, std::span(write.bytes.data(), write.size));
      platform::flush_instruction_cache(write.address, write.size);
    }
  };
  if (freeze) {
    auto frozen = platform::FrozenThreads::freeze_others();
    if (!frozen) {
      restore();
      return common::Unexpected{HookError{HookError::Kind::ThreadsNotFrozen, target}};
    }
    // Every other thread has stopped by now; those about to run a changed
    // instruction continue where it moved.
    frozen->move_instruction_pointers(moves);
    write_all();
  } else {
    write_all();
  }
  restore();
  return {};
}
}  // namespace

InlineHook::InlineHook(std::uintptr_t target, std::uintptr_t replacement, std::uintptr_t patch_destination,
                       std::uintptr_t trampoline, bool hot_patch, const Overwritten& overwritten,
                       std::vector<platform::InstructionMove> moves, bool trapped, bool staged) noexcept
    : target_(target),
      replacement_(replacement),
      patch_destination_(patch_destination),
      trampoline_(trampoline),
      hot_patch_(hot_patch),
      overwritten_(overwritten),
      moves_(std::move(moves)),
      trapped_(trapped),
      staged_(staged) {}

InlineHook::InlineHook(InlineHook&& other) noexcept
    : target_(std::exchange(other.target_, 0)),
      replacement_(std::exchange(other.replacement_, 0)),
      patch_destination_(std::exchange(other.patch_destination_, 0)),
      trampoline_(std::exchange(other.trampoline_, 0)),
      hot_patch_(std::exchange(other.hot_patch_, false)),
      overwritten_(other.overwritten_),
      moves_(std::exchange(other.moves_, {})),
      trapped_(std::exchange(other.trapped_, false)),
      staged_(std::exchange(other.staged_, false)),
      enabled_(other.enabled_.exchange(false)) {}

InlineHook& InlineHook::operator=(InlineHook&& other) noexcept {
  if (this != &other) {
    target_ = std::exchange(other.target_, 0);
    replacement_ = std::exchange(other.replacement_, 0);
    patch_destination_ = std::exchange(other.patch_destination_, 0);
    trampoline_ = std::exchange(other.trampoline_, 0);
    hot_patch_ = std::exchange(other.hot_patch_, false);
    overwritten_ = other.overwritten_;
    moves_ = std::exchange(other.moves_, {});
    trapped_ = std::exchange(other.trapped_, false);
    staged_ = std::exchange(other.staged_, false);
    enabled_ = other.enabled_.exchange(false);
  }
  return *this;
}

namespace {

// Where the function's extent is known, no branch in it may land inside the
// patch.
std::optional<HookError> branch_into_patch(const TrampolinePlan& plan, std::uintptr_t target) {
  const auto extent = platform::function_extent(target);
  if (!extent) return std::nullopt;
  const std::size_t size = readable_bytes(extent->begin, extent->end - extent->begin);
  const std::span<const std::uint8_t> function(reinterpret_cast<const std::uint8_t*>(extent->begin), size);
  const auto branch = find_branch_into_patch(plan, function, extent->begin);
  if (!branch) return std::nullopt;
  return HookError{HookError::Kind::BranchIntoPatchedBytes, *branch};
}

// The executable slot of a hook: a relay to the replacement where the
// patch's rel32 does not reach it, then the trampoline.
struct Slot {
  std::uintptr_t begin;
  std::uintptr_t trampoline;
  bool direct;  // the patch jumps straight to the replacement
};

// The patch jumps straight to a replacement within its rel32's reach, and
// to a relay otherwise, which the slot then begins with and the rel32 must
// reach. The trampoline lies where its RIP-relative operands reach their
// data and its jump back reaches the target. A trampoline whose copied
// instructions move rsp gets an unwind entry after its addresses, so that an
// exception thrown below a copied call unwinds through it: its
// RUNTIME_FUNCTION, then its unwind information.
common::Expected<Slot, HookError> build_slot(const TrampolinePlan& plan, std::span<const std::uint8_t> bytes,
                                             std::uintptr_t target, std::uintptr_t replacement) {
  const std::uintptr_t patch_end = plan.hot_patch ? target : target + patch_size;
  const auto in_reach = [patch_end](std::uintptr_t to) {
    return to >= patch_end ? to - patch_end <= rel32_above : patch_end - to <= rel32_below;
  };
  const bool direct = in_reach(replacement);
  const std::size_t relay = direct ? 0 : relay_size;
  std::uintptr_t lowest = plan.lowest > relay ? plan.lowest - relay : 0;
  std::uintptr_t highest = plan.highest >= relay ? plan.highest - relay : 0;
  if (!direct) {
    lowest = std::max(lowest, patch_end > rel32_below ? patch_end - rel32_below : 0);
    highest = std::min(highest, patch_end + rel32_above);
  }
  if (lowest > highest) return common::Unexpected{HookError{HookError::Kind::NoNearbyMemory, target}};

#if defined(_WIN32)
  const std::vector<std::uint8_t> unwind = trampoline_unwind_info(plan, bytes);
#else
  const std::vector<std::uint8_t> unwind;
#endif
  const std::size_t entry_at = relay + plan.size;
  const std::size_t size = entry_at + (unwind.empty() ? 0 : runtime_function_size + unwind.size());
  const auto slot = platform::allocate_executable(lowest, highest, target, size);
  if (!slot) return common::Unexpected{HookError{HookError::Kind::NoNearbyMemory, target}};

  const std::uintptr_t trampoline = *slot + relay;
  const std::span<std::uint8_t> memory(reinterpret_cast<std::uint8_t*>(*slot), size);
  if (!direct) {
    const std::array<std::uint8_t, 6> relay_jump{0xFF, 0x25, 0, 0, 0, 0};  // jmp [rip + 0]
    std::memcpy(memory.data(), relay_jump.data(), relay_jump.size());
    std::memcpy(memory.data() + relay_jump.size(), &replacement, sizeof replacement);
  }
  if (auto built = build_trampoline(plan, bytes, trampoline, memory.subspan(relay)); !built) {
    return common::Unexpected{built.error()};
  }
  if (!unwind.empty()) {
    const std::array<std::uint32_t, 3> entry{static_cast<std::uint32_t>(relay),
                                             static_cast<std::uint32_t>(relay + plan.code_size),
                                             static_cast<std::uint32_t>(entry_at + runtime_function_size)};
    std::memcpy(memory.data() + entry_at, entry.data(), runtime_function_size);
    std::memcpy(memory.data() + entry_at + runtime_function_size, unwind.data(), unwind.size());
  }
  platform::flush_instruction_cache(*slot, memory.size());
#if defined(_WIN32)
  if (!unwind.empty() && !platform::add_function_entry(*slot, *slot + entry_at)) {
    return common::Unexpected{HookError{HookError::Kind::UnwindEntryRefused, target}};
  }
#endif
  return Slot{*slot, trampoline, direct};
}

// How the patch is written without a freeze, where it can be.
struct Traps {
  std::uintptr_t patch_destination;
  bool trapped = false;  // the E9 goes to a trap relay
  bool staged = false;   // the patch is written in stages behind a trap at its first byte
};

// Where instructions start inside the patch, a relay placed for the purpose
// makes traps of them. Where no one store writes the patch, it is written in
// stages behind a trap at its first byte. Neither needs a freeze.
Traps set_traps([[maybe_unused]] const TrampolinePlan& plan, [[maybe_unused]] std::uintptr_t target,
                [[maybe_unused]] std::uintptr_t replacement, [[maybe_unused]] const Slot& slot,
                [[maybe_unused]] std::span<const platform::InstructionMove> moves) {
  Traps traps{slot.direct ? replacement : slot.begin};
#if defined(_WIN32)
  if (!plan.hot_patch && moves.size() > 1) {
    const std::span<const platform::InstructionMove> inside = moves.subspan(1);
    std::vector<std::size_t> boundaries;
    for (const platform::InstructionMove& move : inside) boundaries.push_back(move.from - target);
    const auto trap_relay = place_trap_relay(target, boundaries, replacement);
    if (trap_relay && platform::add_trap_moves(inside)) {
      traps.patch_destination = *trap_relay;
      traps.trapped = true;
    }
  }
  // A thread that traps at the target while its first bytes change runs the
  // original; one at the padding's E9 has taken the hot patch's short jump.
  if (plan.hot_patch) {
    const std::array<platform::InstructionMove, 2> first{
        {{target, slot.trampoline}, {target - patch_size, traps.patch_destination}}};
    traps.staged = moves.size() == 1 && platform::add_trap_moves(first);
  } else if (!in_one_word(target)) {
    traps.staged = platform::add_trap_moves(moves.first(1));
  }
#endif
  return traps;
}

}  // namespace

common::Expected<InlineHook, HookError> InlineHook::create(void* target_pointer, void* replacement_pointer) {
  const auto target = reinterpret_cast<std::uintptr_t>(target_pointer);
  const auto replacement = reinterpret_cast<std::uintptr_t>(replacement_pointer);

  const std::size_t readable = readable_bytes(target, inspected_size);
  if (readable == 0) return common::Unexpected{HookError{HookError::Kind::UnreadableTarget, target}};
  std::array<std::uint8_t, inspected_size> code{};
  std::memcpy(code.data(), target_pointer, readable);
  const std::span<const std::uint8_t> bytes(code.data(), readable);

  // The padding above a function too short for the patch may take it.
  std::array<std::uint8_t, patch_size> above{};
  const bool above_readable = target >= patch_size && readable_bytes(target - patch_size, patch_size) == patch_size;
  if (above_readable) std::memcpy(above.data(), reinterpret_cast<const void*>(target - patch_size), patch_size);

  const auto plan = plan_trampoline(bytes, target, std::span(above.data(), above_readable ? patch_size : 0));
  if (!plan) return common::Unexpected{plan.error()};
  if (const auto branch = branch_into_patch(*plan, target)) return common::Unexpected{*branch};
  const auto slot = build_slot(*plan, bytes, target, replacement);
  if (!slot) return common::Unexpected{slot.error()};

  std::vector<platform::InstructionMove> moves;
  for (const CopiedInstruction& copied : plan->instructions) {
    if (copied.source_offset < plan->patched_size) {
      moves.push_back({target + copied.source_offset, slot->trampoline + copied.trampoline_offset});
    }
  }
  static_assert(sizeof(Overwritten) == patch_size + short_jump_size);
  Overwritten overwritten{};
  if (plan->hot_patch) {
    std::copy_n(above.begin(), patch_size, overwritten.begin());
    std::copy_n(code.begin(), short_jump_size, overwritten.begin() + patch_size);
  } else {
    std::copy_n(code.begin(), patch_size, overwritten.begin());
  }

  const Traps traps = set_traps(*plan, target, replacement, *slot, moves);
  return InlineHook(target, replacement, traps.patch_destination, slot->trampoline, plan->hot_patch, overwritten,
                    std::move(moves), traps.trapped, traps.staged);
}

bool InlineHook::patched_without_freeze() const noexcept {
  if (hot_patch_) return staged_;
  return (moves_.size() == 1 || trapped_) && (in_one_word(target_) || staged_);
}

std::uint8_t InlineHook::starts() const noexcept {
  std::uint8_t starts = 0;
  for (const platform::InstructionMove& move : moves_) starts |= static_cast<std::uint8_t>(1u << (move.from - target_));
  return starts;
}

common::Expected<void, HookError> InlineHook::enable() {
  InlineHook* const self = this;
  return enable_all(std::span(&self, 1));
}

common::Expected<void, HookError> InlineHook::disable() {
  InlineHook* const self = this;
  return disable_all(std::span(&self, 1));
}

common::Expected<void, HookError> InlineHook::enable_all(std::span<InlineHook* const> hooks) {
  const std::lock_guard lock(patch_mutex());
  const std::vector<InlineHook*> pending = pending_hooks(hooks, false);
  if (pending.empty()) return {};

  // A hot patch's E9 goes into the padding first: no thread runs padding,
  // so the short jump to it is the one write that changes what runs.
  std::vector<PatchWrite> writes;
  std::vector<platform::InstructionMove> moves;
  for (const InlineHook* hook : pending) {
    if (hook->hot_patch_) {
      writes.push_back(jump(hook->target_ - patch_size, hook->patch_destination_));
      const auto back = static_cast<std::uint8_t>(-static_cast<int>(patch_size + short_jump_size));
      writes.push_back({hook->target_, {0xEB, back}, short_jump_size});
    } else {
      writes.push_back(jump(hook->target_, hook->patch_destination_));
      writes.back().starts = hook->starts();
    }
    moves.insert(moves.end(), hook->moves_.begin(), hook->moves_.end());
  }
  const bool freeze = !std::ranges::all_of(pending, &InlineHook::patched_without_freeze);
  if (auto written = write_patches(writes, moves, pending.front()->target_, freeze); !written) return written;
  for (InlineHook* hook : pending) hook->enabled_.store(true, std::memory_order_release);
  return {};
}

common::Expected<void, HookError> InlineHook::disable_all(std::span<InlineHook* const> hooks) {
  const std::lock_guard lock(patch_mutex());
  const std::vector<InlineHook*> pending = pending_hooks(hooks, true);
  if (pending.empty()) return {};

  // A hot patch's short jump goes first, so that no thread enters the
  // padding's E9 any more; one that is about to run it goes where it leads.
  // A thread about to run a plain patch's E9 runs the restored first
  // instruction instead, and one inside a trampoline finishes there.
  std::vector<PatchWrite> writes;
  std::vector<platform::InstructionMove> moves;
  for (const InlineHook* hook : pending) {
    if (hook->hot_patch_) {
      PatchWrite start{hook->target_, {}, short_jump_size};
      std::copy_n(hook->overwritten_.begin() + patch_size, short_jump_size, start.bytes.begin());
      writes.push_back(start);
      PatchWrite padding{hook->target_ - patch_size, {}, patch_size};
      std::copy_n(hook->overwritten_.begin(), patch_size, padding.bytes.begin());
      writes.push_back(padding);
      moves.push_back({hook->target_ - patch_size, hook->patch_destination_});
    } else {
      PatchWrite start{hook->target_, {}, patch_size, hook->starts()};
      std::copy_n(hook->overwritten_.begin(), patch_size, start.bytes.begin());
      writes.push_back(start);
    }
  }
  const bool freeze = !std::ranges::all_of(pending, &InlineHook::patched_without_freeze);
  if (auto written = write_patches(writes, moves, pending.front()->target_, freeze); !written) return written;
  for (InlineHook* hook : pending) hook->enabled_.store(false, std::memory_order_release);
  return {};
}

}  // namespace hooking
