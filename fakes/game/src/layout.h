#pragma once

// Where the fake game keeps what the plugin never sees, clear of the game's
// offsets: fields of the game's objects beside those the plugin reads,
// fields of the modules' images (from the module's base) and functions the
// simulated server calls, as a game's own code would.

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/field.h"
#include "corvane/offsets/offset.h"
#include "platform/abi.h"

namespace fakes::layout {

using corvane::offsets::GameFunction;
using corvane::offsets::GameModule;

// The hot-patch space a hook target opens with, which a hot patcher may
// overwrite. In the PE build the two-byte first instruction of a
// hot-patchable function (xchg ax, ax), whose running threads the patcher
// suspends; natively one five-byte nop (nop dword [rax + rax]): nothing
// stops the game's threads there while a hook is written, and the patcher's
// one aligned store is safe only for a thread that is never between two
// instructions inside the five bytes it replaces.
#if defined(_WIN32)
inline constexpr std::array<std::uint8_t, 2> hot_patch_nop{0x66, 0x90};
#else
inline constexpr std::array<std::uint8_t, 5> hot_patch_nop{0x0F, 0x1F, 0x44, 0x00, 0x00};
#endif
// The same bytes as a build without hot-patch space opens the function:
// a jump to the next instruction, then a nop for the rest.
#if defined(_WIN32)
inline constexpr std::array<std::uint8_t, 2> short_jump_opening{0xEB, 0x00};
#else
inline constexpr std::array<std::uint8_t, 5> short_jump_opening{0xEB, 0x00, 0x0F, 0x1F, 0x00};  // nop dword [rax]
#endif
static_assert(short_jump_opening.size() == hot_patch_nop.size());

namespace engine {

// In the server object.
inline constexpr common::Field<std::int32_t> server_max_clients{0x18};

// In a client object, beside the fields the plugin reads.
inline constexpr common::Field<std::int32_t> client_team{0x500};

// In the module's code, clear of the game's functions.
using ConnectHumanFn = void*(PLATFORM_MSABI*)(const char* name, std::int32_t team);  // the client, or null
inline constexpr GameFunction<ConnectHumanFn> connect_human{GameModule::Engine, "connect_human", 0x200000};
using DisconnectClientFn = void(PLATFORM_MSABI*)(void* client);
inline constexpr GameFunction<DisconnectClientFn> disconnect_client{GameModule::Engine, "disconnect_client", 0x200040};

// Below the client array, so that a build whose image ends inside the array
// still holds it.
inline constexpr common::Field<std::uint64_t> connect_calls{0x12A50000};  // runs of the connect function, from the base

inline constexpr std::uintptr_t image_end = 0x13F10000;

}  // namespace engine

namespace server {

using AttachEngineFn = void(PLATFORM_MSABI*)(std::uintptr_t engine_base);
inline constexpr GameFunction<AttachEngineFn> attach_engine{GameModule::Server, "attach_engine", 0x600000};
using RemovePlayerFn = void(PLATFORM_MSABI*)(std::int32_t index);
inline constexpr GameFunction<RemovePlayerFn> remove_player{GameModule::Server, "remove_player", 0x600040};

inline constexpr common::Field<std::uintptr_t> engine_base{0x610000};  // set by attach_engine
inline constexpr common::Field<std::uint64_t> usercmd_calls{0x610008};
inline constexpr common::Field<std::uint8_t> last_usercmd_flag{0x610010};
inline constexpr common::Field<std::uint64_t> stray_null_commands{0x610018};  // calls with no player's address

// Player entities: one per client slot, entity n + 1 for slot n.
inline constexpr std::uintptr_t players = 0x620000;
inline constexpr std::uintptr_t player_stride = 0x2000;
inline constexpr common::Field<std::uint8_t> player_exists{0x10};
inline constexpr common::Field<std::uint64_t> player_null_commands{0x20};

inline constexpr std::uintptr_t image_end = 0x670000;

}  // namespace server

}  // namespace fakes::layout
