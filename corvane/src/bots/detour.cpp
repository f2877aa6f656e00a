#include "bots/detour.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "bots/cmds.h"
#include "bots/mod.h"
#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "corvane/offsets/table.h"
#include "hooking/trampoline.h"
#include "plugin.h"
#include "structs/cbaseclient.h"
#include "velloc/fatal.h"

namespace corvane {
namespace {

static_assert(offsets::hook_patch_size >= hooking::patch_size, "the table covers every byte a hook patches");

// The replacement's type is the target's: the compiler checks the signature.
template <class Fn>
void install_hook(std::string_view module, std::string_view name, velloc::OnceSlot<hooking::InlineHook*>& slot,
                  offsets::GameFunction<Fn> target, std::type_identity_t<Fn> replacement, std::uintptr_t base) {
  VELLOC_INFO(detour_site, "hooking {} functions", module);
  hooking::InlineHook* hook = nullptr;
  if (hooking::InlineHook* const* placed = slot.test()) {
    hook = *placed;
    if (hook->enabled()) {
      VELLOC_INFO(detour_site, "{} is already hooked", name);
      return;
    }
    // An earlier enabling failed: try again, with the hook already in place.
  } else {
    auto created =
        hooking::InlineHook::create(reinterpret_cast<void*>(target.at(base)), reinterpret_cast<void*>(replacement));
    if (!created) velloc::fail(fmt::format("failed to hook {}: {}", name, hooking::describe(created.error())));
    hook = new hooking::InlineHook(std::move(*created));  // never released: the game calls through it until exit
    slot.fill(hook);
  }
  if (const auto enabled = hook->enable(); !enabled) {
    velloc::fail(fmt::format("failure to enable the {} hook: {}", name, hooking::describe(enabled.error())));
  }
  VELLOC_INFO(detour_site, "hooked {}", name);
}

// The slot is filled before the target is patched, so this never waits. The
// wait stays out of line: in the native build its sleep calls are code of the
// other calling convention, and would make every replacement's frame save ten
// vector registers on every call.
template <class Fn>
[[gnu::noinline]] Fn PLATFORM_MSABI waited_original(const velloc::OnceSlot<hooking::InlineHook*>& slot) noexcept {
  return slot.wait()->original<Fn>();
}
template <class Fn>
Fn original(const velloc::OnceSlot<hooking::InlineHook*>& slot) noexcept {
  if (hooking::InlineHook* const* hook = slot.test()) return (*hook)->original<Fn>();
  return waited_original<Fn>(slot);
}

void tag_connecting_client(const Bots& bots, void* address) {
  const std::optional<CbaseClient> client = CbaseClient::from_addr(address);
  if (!client) {
    VELLOC_WARN(detour_site, "connected client is null :(");
    return;
  }
  if (!client->is_bot()) {
    client->set_clan_tag("GAMING");
    return;
  }
  acquire(bots.clang_tag, [&](const std::string& tag) { client->set_clan_tag(tag); });
  VELLOC_INFO(detour_site, "set the clan tag for {}", client->log_name());
}

// Out of the hook's own frame: in the native build the pass is code of the
// other calling convention, and a frame that calls it saves ten vector
// registers on every tick, bot_cmds on or off.
[[gnu::noinline]] void PLATFORM_MSABI run_contained_bot_commands() noexcept {
  velloc::contain([] { run_bot_commands(velloc::plugin_object<HooksPlugin>().source_engine_data); });
}

}  // namespace

void Bots::on_client_module(std::uintptr_t /*base*/) const { VELLOC_INFO(detour_site, "hooking client functions"); }

void Bots::on_server_module(std::uintptr_t base) const {
  install_hook("server", "SomeRunUsercmdFunc", SomeRunUsercmdFunc, offsets::server::some_run_usercmd_func,
               &usercmd_hook, base);
}

void Bots::on_engine_module(std::uintptr_t base) const {
  install_hook("engine", "SomeSubFunc_Connect", SomeSubFunc_Connect, offsets::engine::some_sub_func_connect,
               &connect_hook, base);
}

std::uintptr_t PLATFORM_MSABI usercmd_hook(std::uint8_t flag) noexcept {
  if (bot_commands_enabled()) run_contained_bot_commands();
  return original<offsets::server::RunUsercmdFn>(SomeRunUsercmdFunc)(flag);
}

std::uintptr_t PLATFORM_MSABI connect_hook(void* client, void* context) noexcept {
  velloc::contain([client] { tag_connecting_client(velloc::plugin_object<HooksPlugin>().bots, client); });
  return original<offsets::engine::ConnectFn>(SomeSubFunc_Connect)(client, context);
}

}  // namespace corvane
