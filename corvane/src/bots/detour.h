#pragma once

// The two inline hooks that tie the bot features into the game, and their
// replacements.

#include <cstdint>

#include "hooking/hook.h"
#include "platform/abi.h"
#include "velloc/log.h"
#include "velloc/once_slot.h"

namespace corvane {

inline constexpr velloc::log::Site detour_site{"corvane::bots::detour", "corvane::bots::detour", "src\\bots\\detour"};

// Each hook is placed once per process, and only through its slot: the slot
// is tested under the source_engine_data lock before a hook is created, so a
// target is never hooked twice. The hook lives at a fixed address and is in
// its slot before its target is patched, so the replacement finds the
// trampoline on the very first patched call, from whichever thread makes it.
inline constinit velloc::OnceSlot<hooking::InlineHook*> SomeRunUsercmdFunc;
inline constinit velloc::OnceSlot<hooking::InlineHook*> SomeSubFunc_Connect;

// The replacements. A fatal failure in the plugin's part ends that part; the
// game's own function is called either way, exactly once.
std::uintptr_t PLATFORM_MSABI usercmd_hook(std::uint8_t flag) noexcept;
std::uintptr_t PLATFORM_MSABI connect_hook(void* client, void* context) noexcept;

}  // namespace corvane
