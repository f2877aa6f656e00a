/*
 * Registers the bot loadout console variables from one constant table, giving them all the same
 * flags and an empty default. The table is walked in order, and the first refusal by the engine
 * ends the walk through velloc::fail, so the rows after it are not registered.
 */
#include "bots/convars.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "velloc/fatal.h"

namespace corvane {
namespace {

struct LoadoutConVar {
  std::string_view name;
  std::string_view help;
};

// The array size must match the rows: one too small does not compile, one too large adds rows with
// an empty name.
constexpr std::array<LoadoutConVar, 9> loadout_convars{{
    {"bot_pilot_settings", "force pilot playersettings for bots"},
    {"bot_force_pilot_primary", "force pilot primary weapon for bots"},
    {"bot_force_pilot_secondary", "force pilot secondary weapon for bots"},
    {"bot_force_pilot_weapon3", "force pilot 3rd weapon for bots"},
    {"bot_force_pilot_ordnance", "force pilot ordnance for bots"},
    {"bot_force_pilot_ability", "force pilot ability for bots"},
    {"bot_titan_settings", "force titan playersettings for bots"},
    {"bot_force_titan_ordnance", "force titan ordnance for bots"},
    {"bot_force_titan_ability", "force titan ability for bots"},
}};

constexpr std::int32_t loadout_flags = 4;

}  // namespace

void register_loadout_convars(const velloc::EngineFunctions& engine) {
  for (const LoadoutConVar& convar : loadout_convars) {
    if (const auto registered = engine.register_convar(convar.name, "", loadout_flags, convar.help); !registered) {
      velloc::fail(fmt::format("failed to register convar: {}", velloc::debug_text(registered.error())));
    }
  }
}

}  // namespace corvane
