#pragma once

// The bot manager: its state inside the plugin object, the console variables
// and the command it registers, and the lock rule of the bot features.

#include <array>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane/offsets/modules.h"
#include "kq5dlls.h"
#include "velloc/entry.h"
#include "velloc/fatal.h"
#include "velloc/log.h"
#include "velloc/mutex.h"
#include "velloc/once_slot.h"
#include "velloc/wrappers/concommands.h"
#include "velloc/wrappers/convars.h"

namespace corvane {

inline constexpr velloc::log::Site bots_site{"corvane::bots", "src\\bots\\mod"};

// The built-in generic bot names, in table order.
inline constexpr std::array<std::string_view, 23> BotNameTable{
    "bot",
    "botornot",
    "perhaps_bot",
    "sybotn",
    "botsimp",
    "1-1=-0",
    "thx_kel",
    "Varno_:D",
    "HI_VEXA",
    "ctalover",
    ">.<",
    "-.-",
    "HIIIIIII",
    "okhuh",
    "BOT-4409",
    "Standby_For_BotDrop",
    "ifissmthismodded",
    "whenmp_boxgameplay?",
    "lint<3",
    "hi_Quorn",
    "yesdog",
    "kelthebot",
    "Ihatewarnings",
};

// The bot manager's state. Its hooks are installed through the loaders'
// callbacks (src/bots/detour.cpp).
struct Bots final : ModuleLoadCallbacks {
  void on_client_module(std::uintptr_t base) const override;
  void on_server_module(const ResolvedModule& module) const override;
  void on_engine_module(const ResolvedModule& module) const override;

  velloc::Mutex<std::string> clang_tag{"BOT"};
  velloc::Mutex<std::vector<std::string>> generic_bot_names{BotNameTable.begin(), BotNameTable.end()};
};

// The handles of bot_clang_tag and bot_cmds, from the engine notification on.
// Game threads and change callbacks test them; they never wait.
inline constinit velloc::OnceSlot<velloc::ConVarHandle> BOT_CLANG_TAG;
inline constinit velloc::OnceSlot<velloc::ConVarHandle> BOT_CMDS;

// Takes one of the bot features' locks. It is expected to succeed: an earlier
// holder's fatal failure makes it a fatal failure here too.
template <class T>
typename velloc::Mutex<T>::Guard acquire(const velloc::Mutex<T>& mutex,
                                         std::source_location location = std::source_location::current()) {
  auto guard = mutex.lock();
  if (!guard) velloc::fail("how", location);
  return std::move(*guard);
}

// The same, for a body run under the lock (velloc::Mutex::with_lock): the
// form for paths that run on every game tick.
template <class T, class Body>
void acquire(const velloc::Mutex<T>& mutex, Body&& body,
             std::source_location location = std::source_location::current()) {
  if (!mutex.with_lock(std::forward<Body>(body))) velloc::fail("how", location);
}

// The bot console, registered on the engine notification; every other event
// registers nothing.
void register_bot_console(const velloc::ModuleLoadEvent& event);

// The bodies of the change callback of bot_clang_tag and of bot_spawn.
void on_clan_tag_changed(const velloc::ConVarChange& change);
void spawn_bot(velloc::LazyCommandArgs& args);

// 3 when more than 16 players are on team 2, else 2. Needs the client array
// and player_by_index.
std::int32_t pick_team(SourceEngineData& data);

// Whether a loader has filled a group of entries: each fills its whole group
// at once. No entry is called or walked while its group is empty.
inline bool engine_entries_filled(const SourceEngineData& data) noexcept {
  return data.server != nullptr && data.create_fake_client != nullptr && data.client_array.get_addr() != nullptr;
}
inline bool server_entries_filled(const SourceEngineData& data) noexcept {
  return data.client_fully_connected != nullptr && data.run_null_command != nullptr && data.player_by_index != nullptr;
}

// The one warning of a command used before the entries it needs are
// filled, or after their module was refused at load, when they never will be.
inline void warn_not_ready(const velloc::log::Site& site, std::string_view command, offsets::GameModule module,
                           bool refused, std::source_location location = std::source_location::current()) {
  const std::string_view name = offsets::facts_of(module).name;
  if (refused) {
    VELLOC_LOG_AT_LINE(site, velloc::log::Level::Warn, location.line(), "{} can't run: {} was refused at load", command,
                       name);
  } else {
    VELLOC_LOG_AT_LINE(site, velloc::log::Level::Warn, location.line(), "{} can't run yet: {} is not ready", command,
                       name);
  }
}
inline void warn_not_ready(const velloc::log::Site& site, std::string_view command, offsets::GameModule module,
                           const SourceEngineData& data,
                           std::source_location location = std::source_location::current()) {
  const bool refused = module == offsets::GameModule::Engine ? data.engine_refused : data.server_refused;
  warn_not_ready(site, command, module, refused, location);
}

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Bots> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::Bots& bots, Context& context) const {
    return fmt::format_to(context.out(),
                          "Bots {{ clang_tag: Mutex {{ data: {:?} }}, generic_bot_names: Mutex {{ data: {} }} }}",
                          bots.clang_tag.unguarded_value(), bots.generic_bot_names.unguarded_value());
  }
};
