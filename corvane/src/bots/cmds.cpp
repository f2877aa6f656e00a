#include "bots/cmds.h"

#include "bots/mod.h"
#include "structs/cbaseclient.h"

namespace corvane {

void run_bot_commands(const velloc::Mutex<SourceEngineData>& entries) {
  if (!bot_commands_enabled()) return;

  acquire(entries, [](SourceEngineData& data) {
    if (!engine_entries_filled(data) || !server_entries_filled(data)) return;
    // Read once: the game's calls could change any memory, and the pass would
    // load both entries again for every slot.
    const auto player_by_index = data.player_by_index;
    const auto run_null_command = data.run_null_command;
    data.client_array.for_each([&](std::size_t slot, const CbaseClient& client) {
      if (client.get_signon() != SignonState::Full || !client.is_bot()) return;
      // A bot the server has no player for yet is left out rather than passed on as null.
      if (void* player = player_by_index(static_cast<std::int32_t>(slot + 1))) run_null_command(player);
    });
  });
}

}  // namespace corvane
