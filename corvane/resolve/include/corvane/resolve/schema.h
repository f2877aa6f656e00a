#pragma once

// What a game-data file may state, made from the offset table and the
// modules' layouts: each module that has rows, by the name its records give
// it, with its rows in the table's order, the rows that name objects, and
// its layout values in their order. A section's row i is the module's row i.

#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/offset.h"

namespace corvane {

gamedata::Schema game_data_schema() noexcept;
// One module's part of it; a module without rows is a fatal failure.
const gamedata::ModuleSchema& module_schema(offsets::GameModule module);

}  // namespace corvane
