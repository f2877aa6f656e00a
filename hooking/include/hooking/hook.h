#pragma once

// An inline hook: the target's first bytes become a jump to the replacement,
// and the replacement calls the target itself through the trampoline.
//
//   auto hook = hooking::InlineHook::create(target, &replacement);
//   if (!hook) ... hooking::describe(hook.error()) ...
//   if (auto enabled = hook->enable(); !enabled) ...
//   hook->original<int (*)(int)>()(argument);

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "common/expected.h"
#include "hooking/error.h"
#include "platform/threads.h"

namespace hooking {

// Move-only: a copy would not know when the original is enabled. A
// moved-from hook holds nothing: its addresses are 0, enabling it fails and
// disabling it does nothing. Destroying a hook leaves its patch in place.
//
// target(), replacement(), trampoline() and original() read members that
// never change after create(), so any thread may call them at any time, also
// while another thread runs enable(): a replacement reached through the patch
// finds its trampoline.
class InlineHook {
 public:
  // Builds the trampoline (and a relay, when the replacement lies beyond the
  // patch's reach) in memory within reach of the target; the target is not
  // touched yet.
  static common::Expected<InlineHook, HookError> create(void* target, void* replacement);

  InlineHook(InlineHook&& other) noexcept;
  InlineHook& operator=(InlineHook&& other) noexcept;
  InlineHook(const InlineHook&) = delete;
  InlineHook& operator=(const InlineHook&) = delete;
  ~InlineHook() = default;

  // Patches the target to jump to the replacement; enabling an enabled hook
  // does nothing. On Windows the other threads are suspended meanwhile,
  // unless the patch is written with one store (see the README's Threads).
  common::Expected<void, HookError> enable();

  // Enables every hook of `hooks` that is not enabled yet, under one freeze
  // of the other threads (none when every patch is one store) and one
  // protection change per page, so that a thousand hooks cost one freeze at
  // most. All or none: when a page cannot be made
  // writable or the threads cannot be frozen, no hook is enabled.
  static common::Expected<void, HookError> enable_all(std::span<InlineHook* const> hooks);

  // Puts the target's own bytes back; disabling a hook that is not enabled
  // does nothing. Other threads as for enable(); one that is inside the
  // trampoline finishes there: the trampoline is kept for as long as the
  // process runs, so the hook may be enabled again.
  common::Expected<void, HookError> disable();

  // Disables every enabled hook of `hooks` under one freeze, all or none,
  // as enable_all enables them.
  static common::Expected<void, HookError> disable_all(std::span<InlineHook* const> hooks);

  // The target's own behaviour, called with its real signature.
  template <class Fn>
    requires std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>
  Fn original() const noexcept {
    return std::bit_cast<Fn>(trampoline_);
  }

  std::uintptr_t target() const noexcept { return target_; }
  std::uintptr_t replacement() const noexcept { return replacement_; }
  std::uintptr_t trampoline() const noexcept { return trampoline_; }
  bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }

 private:
  // The bytes a patch overwrites: the first patch_size at its E9, then for a
  // hot patch the short_jump_size at the target.
  using Overwritten = std::array<std::uint8_t, 7>;

  InlineHook(std::uintptr_t target, std::uintptr_t replacement, std::uintptr_t patch_destination,
             std::uintptr_t trampoline, bool hot_patch, const Overwritten& overwritten,
             std::vector<platform::InstructionMove> moves, bool trapped, bool staged) noexcept;

  // The patch is written while other threads run, so that each runs the old
  // or the new instructions, never a mix: with one store, the patched bytes
  // lying in one aligned 8-byte word, or in stages behind a trap at its
  // first byte; and a thread inside it is no harm: either the first
  // instruction covers it, or it is trapped. No freeze is needed to change
  // it either way.
  bool patched_without_freeze() const noexcept;
  // A bit per offset from the target where a patched instruction starts.
  std::uint8_t starts() const noexcept;

  std::uintptr_t target_;
  std::uintptr_t replacement_;
  // What the patch jumps to: the replacement, or a relay (FF 25) to it when
  // it lies beyond the rel32's reach.
  std::uintptr_t patch_destination_;
  std::uintptr_t trampoline_;
  // The E9 lies in the padding above the target, reached by EB F9 at the target.
  bool hot_patch_;
  Overwritten overwritten_;
  // Where a thread stopped inside the patched bytes continues.
  std::vector<platform::InstructionMove> moves_;
  // Windows: the E9's displacement puts int3 wherever an instruction starts
  // inside the patch, and a thread that runs one there continues at the
  // same instruction in the trampoline (platform::add_trap_moves).
  bool trapped_;
  // Windows: a thread that runs an int3 at the target (and, for a hot patch,
  // at the padding's E9) is moved on, so that a patch no one store can write
  // is written in stages.
  bool staged_;
  std::atomic<bool> enabled_{false};
};

}  // namespace hooking
