#pragma once

// The null user commands the server runs for bots on every call of its
// user-command function.

#include "bots/mod.h"

namespace corvane {

// Whether bot_cmds is 1. Tested, not waited for: a game thread must never
// stall here, even when the engine notification never comes.
inline bool bot_commands_enabled() noexcept {
  const velloc::ConVarHandle* bot_cmds = BOT_CMDS.test();
  return bot_cmds != nullptr && bot_cmds->get_int() == 1;
}

// One null command for every fully connected bot, while bot_cmds is 1.
void run_bot_commands(const velloc::Mutex<SourceEngineData>& entries);

}  // namespace corvane
