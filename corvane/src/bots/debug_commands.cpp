#include "bots/debug_commands.h"

#include <array>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "bots/mod.h"
#include "plugin.h"
#include "structs/cbaseclient.h"
#include "structs/cbaseplayer.h"
#include "velloc/fatal.h"
#include "velloc/text.h"

namespace corvane {
namespace {

struct DebugCommand {
  std::string_view name;
  velloc::CommandCallback callback;
  std::string_view help;
};

constexpr std::array<DebugCommand, 5> debug_commands{{
    {"peak_connected_clients", &velloc::command_callback<&peak_connected_clients>,
     "peaks the info about connected clients (dumps a lot of info)"},
    {"bots_peak", &velloc::command_callback<&bots_peak>, ""},
    {"bot_find", &velloc::command_callback<&bot_find>, ""},
    {"bot_dump_players", &velloc::command_callback<&bot_dump_players>, ""},
    {"set_clan_tag", &velloc::command_callback<&set_clan_tag>, ""},
}};

constexpr std::int32_t debug_command_flags = 4;

// The lock is taken here for all the bodies, so a lock left poisoned by an earlier holder is
// reported with this function's location. The caller must keep the returned guard for as long as
// it uses the entries.
velloc::Mutex<SourceEngineData>::Guard lock_entries() {
  return acquire(velloc::plugin_object<HooksPlugin>().source_engine_data);
}

}  // namespace

void register_debug_commands(const velloc::EngineFunctions& engine) {
  for (const DebugCommand& command : debug_commands) {
    const auto registered =
        engine.register_concommand(command.name, command.callback, command.help, debug_command_flags);
    if (!registered) {
      // The first refused command is fatal, so the rows after it stay unregistered.
      velloc::fail(
          fmt::format("couldn't register concommand {}: {}", command.name, velloc::debug_text(registered.error())));
    }
  }
}

void peak_connected_clients(velloc::LazyCommandArgs& /*args*/) {
  auto data = lock_entries();
  if (!engine_entries_filled(*data))
    return warn_not_ready(debug_commands_site, "peak_connected_clients", offsets::GameModule::Engine, *data);
  data->client_array.log_all_clients();
}

void bots_peak(velloc::LazyCommandArgs& /*args*/) {
  auto data = lock_entries();
  if (!engine_entries_filled(*data))
    return warn_not_ready(debug_commands_site, "bots_peak", offsets::GameModule::Engine, *data);
  data->client_array.for_each([](std::size_t, const CbaseClient& client) {
    if (client.is_bot()) client.log_client_info();
  });
}

void bot_find(velloc::LazyCommandArgs& args) {
  if (args.args().empty()) return;
  const std::string& name = args.args()[0];
  std::optional<CbaseClient> found;
  {
    auto data = lock_entries();
    if (!engine_entries_filled(*data))
      return warn_not_ready(debug_commands_site, "bot_find", offsets::GameModule::Engine, *data);
    found = data->client_array.find([&](const CbaseClient& client) { return client.get_name() == name; });
  }
  if (found) found->log_client_info();
}

void bot_dump_players(velloc::LazyCommandArgs& /*args*/) {
  offsets::server::PlayerByIndexFn player_by_index = nullptr;
  offsets::PlayerLayout player_layout = offsets::known_player_layout;
  bool refused = false;
  {
    auto data = lock_entries();
    if (server_entries_filled(*data)) {
      player_by_index = data->player_by_index;
      player_layout = data->player_layout;
    }
    refused = data->server_refused;
  }
  if (player_by_index == nullptr) {
    return warn_not_ready(debug_commands_site, "bot_dump_players", offsets::GameModule::Server, refused);
  }
  for (std::int32_t index = 1; index <= static_cast<std::int32_t>(ClientArray::slot_count); ++index) {
    if (const auto player = CbasePlayer::from_addr(player_by_index(index), player_layout)) {
      VELLOC_INFO(debug_commands_site, "player at index {} on team {}", player->get_index(), player->get_team());
    }
  }
}

void set_clan_tag(velloc::LazyCommandArgs& args) {
  const std::vector<std::string>& words = args.args();
  const std::optional<std::int32_t> slot = words.empty() ? std::nullopt : velloc::parse_decimal_i32(words[0]);
  // The lookup index is the slot + 1, which must fit as well.
  if (!slot || *slot == std::numeric_limits<std::int32_t>::max()) return;
  if (words.size() < 2) return;
  const std::string& tag = words[1];

  VELLOC_INFO(debug_commands_site, "setting clan tag");
  auto data = lock_entries();
  if (!server_entries_filled(*data))
    return warn_not_ready(debug_commands_site, "set_clan_tag", offsets::GameModule::Server, *data);
  const auto player = CbasePlayer::from_addr(data->player_by_index(*slot + 1), data->player_layout);
  if (!player) {
    VELLOC_INFO(debug_commands_site, "failed to find the player");
    return;
  }
  player->set_clan_tag(tag);
}

}  // namespace corvane
