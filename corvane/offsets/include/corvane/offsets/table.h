#pragma once

// Every offset the plugin uses inside the game's modules, in one table: a
// row for each declaration of engine.h and server.h, made from it. The
// loaders check a module against its rows before they use it, and the fake
// game and the tools lay out and inspect modules from the same rows.

#include <cstddef>
#include <iterator>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/offset.h"
#include "corvane/offsets/server.h"

namespace corvane::offsets {

inline constexpr OffsetEntry offset_table[] = {
    engine::server.row(),           engine::game_clients.row(),          engine::create_fake_client.row(),
    engine::client_array.row(),     engine::some_sub_func_connect.row(), server::client_fully_connected.row(),
    server::run_null_command.row(), server::player_by_index.row(),       server::some_run_usercmd_func.row(),
};

// Each name is the row's in the log and in the tools' output: none twice.
constexpr bool names_are_unique() {
  for (std::size_t i = 0; i < std::size(offset_table); ++i) {
    for (std::size_t j = i + 1; j < std::size(offset_table); ++j) {
      if (offset_table[i].name == offset_table[j].name) return false;
    }
  }
  return true;
}
static_assert(names_are_unique());

// Where a declaration's row stands among the rows of its module, in the
// table's order: found when compiled, so that a declaration the table lacks
// does not compile.
template <const auto& Declaration>
consteval std::size_t module_row_index() {
  std::size_t index = 0;
  for (const OffsetEntry& row : offset_table) {
    if (row.module != Declaration.module) continue;
    if (row.name == Declaration.name) return index;
    ++index;
  }
  throw "the declaration has no row in offset_table";
}

}  // namespace corvane::offsets
