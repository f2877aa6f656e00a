#pragma once

// Console commands that dump the engine's client slots and the server's
// players into the log, and set one player's clan tag by hand.

#include "velloc/log.h"
#include "velloc/wrappers/concommands.h"
#include "velloc/wrappers/tessaril.h"

namespace corvane {

inline constexpr velloc::log::Site debug_commands_site{"corvane::bots::debug_commands", "src\\bots\\debug_commands"};

void register_debug_commands(const velloc::EngineFunctions& engine);

void peak_connected_clients(velloc::LazyCommandArgs& args);
void bots_peak(velloc::LazyCommandArgs& args);
void bot_find(velloc::LazyCommandArgs& args);
void bot_dump_players(velloc::LazyCommandArgs& args);
void set_clan_tag(velloc::LazyCommandArgs& args);

}  // namespace corvane
