#pragma once

// The two inline hooks that tie the bot features into the game, and their
// replacements.

#include <cstdint>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/layout.h"
#include "corvane/offsets/server.h"
#include "hooking/hook.h"
#include "platform/abi.h"
#include "velloc/log.h"
#include "velloc/once_slot.h"

namespace corvane {

inline constexpr velloc::log::Site detour_site{"corvane::bots::detour", "src\\bots\\detour"};

// The slot of a hook on a target of signature `Fn`: its trampoline is called
// as the target is, with nothing restated where it is called.
template <offsets::FunctionPointer Fn>
class HookSlot : public velloc::OnceSlot<hooking::InlineHook*> {
 public:
  // The slot is filled before the target is patched, so a replacement never
  // waits here.
  Fn original() const noexcept {
    if (hooking::InlineHook* const* hook = test()) return (*hook)->template original<Fn>();
    return waited_original();
  }

 private:
  // Out of line: in the native build its sleep calls are code of the other
  // calling convention, and would make every replacement's frame save ten
  // vector registers on every call.
  [[gnu::noinline]] Fn PLATFORM_MSABI waited_original() const noexcept { return wait()->template original<Fn>(); }
};

// Each hook is placed once per process, and only through its slot: the slot
// is tested under the source_engine_data lock before a hook is created, so a
// target is never hooked twice. The hook lives at a fixed address and is in
// its slot before its target is patched, so the replacement finds the
// trampoline on the very first patched call, from whichever thread makes it.
inline constinit HookSlot<offsets::server::RunUsercmdFn> SomeRunUsercmdFunc;
inline constinit HookSlot<offsets::engine::ConnectFn> SomeSubFunc_Connect;

// The layout of the clients the connect hook is handed, as resolved for the
// engine module it hooks: filled before the hook is placed, and read without
// the source_engine_data lock, which the hook never takes.
inline constinit velloc::OnceSlot<offsets::ClientLayout> CONNECT_HOOK_CLIENT_LAYOUT;

// The replacements. A fatal failure in the plugin's part ends that part; the
// game's own function is called either way, exactly once.
std::uintptr_t PLATFORM_MSABI usercmd_hook(std::uint8_t flag) noexcept;
std::uintptr_t PLATFORM_MSABI connect_hook(void* client, void* context) noexcept;

}  // namespace corvane
