#pragma once

// The null user commands the server runs for bots on every call of its
// user-command function.

namespace corvane {

// One null command for every fully connected bot, while bot_cmds is 1.
void run_bot_commands();

}  // namespace corvane
