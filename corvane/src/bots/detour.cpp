#include "bots/detour.h"

#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "bots/cmds.h"
#include "bots/mod.h"
#include "corvane/offsets/engine.h"
#include "corvane/offsets/modules.h"
#include "corvane/offsets/offset.h"
#include "corvane/offsets/server.h"
#include "hooking/trampoline.h"
#include "plugin.h"
#include "structs/cbaseclient.h"
#include "velloc/fatal.h"

namespace corvane {
namespace {

static_assert(offsets::hook_patch_size >= hooking::patch_size, "the table covers every byte a hook patches");

// The replacement's type is the target's: the compiler checks the signature.
// The log's texts are the row's.
template <const auto& target, class Fn>
void install_hook(HookSlot<Fn>& slot, std::type_identity_t<Fn> replacement, const ResolvedModule& module) {
  static_assert(std::is_same_v<typename std::remove_cvref_t<decltype(target)>::Type, Fn>);
  VELLOC_INFO(detour_site, "hooking {} functions", offsets::facts_of(target.module).short_name);
  hooking::InlineHook* hook = nullptr;
  if (hooking::InlineHook* const* placed = slot.test()) {
    hook = *placed;
    if (hook->enabled()) {
      VELLOC_INFO(detour_site, "{} is already hooked", target.name);
      return;
    }
    // An earlier enabling failed: try again, with the hook already in place.
  } else {
    auto created =
        hooking::InlineHook::create(reinterpret_cast<void*>(module.at<target>()), reinterpret_cast<void*>(replacement));
    if (!created) velloc::fail(fmt::format("failed to hook {}: {}", target.name, hooking::describe(created.error())));
    hook = new hooking::InlineHook(std::move(*created));  // never released: the game calls through it until exit
    slot.fill(hook);
  }
  if (const auto enabled = hook->enable(); !enabled) {
    velloc::fail(fmt::format("failure to enable the {} hook: {}", target.name, hooking::describe(enabled.error())));
  }
  VELLOC_INFO(detour_site, "hooked {}", target.name);
}

void tag_connecting_client(const Bots& bots, void* address) {
  // Filled before the hook is placed; empty only when the replacement is
  // reached without it.
  const offsets::ClientLayout* layout = CONNECT_HOOK_CLIENT_LAYOUT.test();
  const std::optional<CbaseClient> client =
      CbaseClient::from_addr(address, layout != nullptr ? *layout : offsets::known_client_layout);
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

void Bots::on_client_module(std::uintptr_t /*base*/) const {
  VELLOC_INFO(detour_site, "hooking {} functions", offsets::facts_of(offsets::GameModule::Client).short_name);
}

void Bots::on_server_module(const ResolvedModule& module) const {
  install_hook<offsets::server::some_run_usercmd_func>(SomeRunUsercmdFunc, &usercmd_hook, module);
}

void Bots::on_engine_module(const ResolvedModule& module) const {
  // The first engine module's layout stays with the hook, which is placed once.
  (void)CONNECT_HOOK_CLIENT_LAYOUT.fill(module.client_layout());
  install_hook<offsets::engine::some_sub_func_connect>(SomeSubFunc_Connect, &connect_hook, module);
}

std::uintptr_t PLATFORM_MSABI usercmd_hook(std::uint8_t flag) noexcept {
  if (bot_commands_enabled()) run_contained_bot_commands();
  return SomeRunUsercmdFunc.original()(flag);
}

std::uintptr_t PLATFORM_MSABI connect_hook(void* client, void* context) noexcept {
  velloc::contain([client] { tag_connecting_client(velloc::plugin_object<HooksPlugin>().bots, client); });
  return SomeSubFunc_Connect.original()(client, context);
}

}  // namespace corvane
