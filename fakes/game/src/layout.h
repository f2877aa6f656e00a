#pragma once

// Where the fake game keeps what the plugin never sees: offsets of the fake
// modules' own objects and functions, chosen clear of the game's offsets.

#include <cstddef>
#include <cstdint>

namespace fakes::layout {

namespace engine {

// In the server object.
inline constexpr std::size_t server_max_clients = 0x18;  // i32

// In a client object, beside the fields the plugin reads.
inline constexpr std::size_t client_team = 0x500;  // i32

// Functions the simulated server calls, as a game's own code would, on
// pages that hold no data (code pages are not writable).
inline constexpr std::uintptr_t connect_human = 0x200000;      // (const char* name, i32 team) -> client or null
inline constexpr std::uintptr_t disconnect_client = 0x200040;  // (client)

// Below the client array, so that a build whose image ends inside the array
// still holds it.
inline constexpr std::uintptr_t connect_calls = 0x12A50000;  // u64: runs of the connect function

inline constexpr std::uintptr_t image_end = 0x13F10000;

}  // namespace engine

namespace server {

inline constexpr std::uintptr_t attach_engine = 0x600000;  // (engine base)
inline constexpr std::uintptr_t remove_player = 0x600040;  // (i32 index)

inline constexpr std::uintptr_t engine_base = 0x610000;          // u64, set by attach_engine
inline constexpr std::uintptr_t usercmd_calls = 0x610008;        // u64
inline constexpr std::uintptr_t last_usercmd_flag = 0x610010;    // u8
inline constexpr std::uintptr_t stray_null_commands = 0x610018;  // u64: calls with no player's address

// Player entities: one per client slot, entity n + 1 for slot n.
inline constexpr std::uintptr_t players = 0x620000;
inline constexpr std::uintptr_t player_stride = 0x2000;
inline constexpr std::size_t player_exists = 0x10;         // u8
inline constexpr std::size_t player_null_commands = 0x20;  // u64

inline constexpr std::uintptr_t image_end = 0x670000;

}  // namespace server

}  // namespace fakes::layout
