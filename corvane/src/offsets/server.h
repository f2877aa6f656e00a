#pragma once

// Byte offsets inside server.dll, from the module's base address, for the one
// build of the game this plugin knows.

#include <cstddef>
#include <cstdint>

namespace corvane::offsets::server {

// Functions.
inline constexpr std::uintptr_t client_fully_connected = 0x153B70;
inline constexpr std::uintptr_t player_by_index = 0x26AA10;
inline constexpr std::uintptr_t run_null_command = 0x5A9FD0;

// Hook targets.
inline constexpr std::uintptr_t some_run_usercmd_func = 0x483A50;  // runs the user commands of a tick

// Fields of one player entity.
namespace player {
inline constexpr std::size_t index = 0x58;       // u32
inline constexpr std::size_t team = 0x5E4;       // i32
inline constexpr std::size_t clan_tag = 0x1CD1;  // 16 bytes at an odd offset, no terminator required
inline constexpr std::size_t clan_tag_size = 16;
}  // namespace player

}  // namespace corvane::offsets::server
