#include "bots/cmds.h"

#include "bots/mod.h"
#include "lib.h"
#include "structs/cbaseclient.h"

namespace corvane {

void run_bot_commands() {
  // Tested, not waited for: a game thread must never stall here, even when
  // the engine notification never comes.
  const velloc::ConVarHandle* bot_cmds = BOT_CMDS.test();
  if (bot_cmds == nullptr || bot_cmds->get_int() != 1) return;

  auto data = acquire(velloc::plugin_object<HooksPlugin>().source_engine_data);
  if (!engine_entries_filled(*data) || !server_entries_filled(*data)) return;
  data->client_array.for_each([&](std::size_t slot, const CbaseClient& client) {
    if (client.get_signon() != SignonState::Full || !client.is_bot()) return;
    // A bot the server has no player for yet is left out rather than passed on as null.
    if (void* player = data->player_by_index(static_cast<std::int32_t>(slot + 1))) data->run_null_command(player);
  });
}

}  // namespace corvane
