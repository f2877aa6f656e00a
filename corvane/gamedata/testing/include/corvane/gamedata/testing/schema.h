#pragma once

// The schema the parser's tests and fuzz target read files with: the
// plugin's modules, rows and layout names, written out so that the parser is
// checked against fixed names, not against whatever the offset table holds.

#include <string_view>

#include "corvane/gamedata/game_data.h"

namespace corvane::gamedata::testing {

inline constexpr std::string_view engine_rows[] = {"server", "game_clients", "create_fake_client", "client_array",
                                                   "SomeSubFunc_Connect"};
inline constexpr std::string_view engine_layout[] = {"client_stride", "client.edict",    "client.name",
                                                     "client.signon", "client.clan_tag", "client.fake_player"};
inline constexpr std::string_view server_rows[] = {"client_fully_connected", "run_null_command", "player_by_index",
                                                   "SomeRunUsercmdFunc"};
inline constexpr std::string_view server_layout[] = {"player.index", "player.team", "player.clan_tag"};
inline constexpr std::string_view engine_data_rows[] = {"server", "game_clients", "client_array"};
inline constexpr ModuleSchema schema[] = {{"engine.dll", engine_rows, engine_layout, engine_data_rows},
                                          {"server.dll", server_rows, server_layout}};

}  // namespace corvane::gamedata::testing
