#pragma once

#include "sim/console.h"
#include "sim/game.h"

namespace sim {

// The server console's commands for the fake game: connecting and
// disconnecting simulated humans, running game-loop ticks and showing the
// client slots.
void add_game_commands(Console& console, const Game& game);

}  // namespace sim
