#pragma once

// Where the fake game keeps what the plugin never sees, clear of the game's
// offsets: fields of the game's objects beside those the plugin reads,
// fields of the modules' images (from the module's base) and functions the
// simulated server calls, as a game's own code would.

#include <cstddef>
#include <cstdint>

#include "common/field.h"
#include "corvane/offsets/offset.h"
#include "platform/abi.h"

namespace fakes::layout {

using corvane::offsets::GameFunction;
using corvane::offsets::GameModule;

namespace engine {

// In the server object.
inline constexpr common::Field<std::int32_t> server_max_clients{0x18};

// In a client object, beside the fields the plugin reads.
inline constexpr common::Field<std::int32_t> client_team{0x500};

// On pages that hold no data (code pages are not writable).
using ConnectHumanFn = void*(PLATFORM_MSABI*)(const char* name, std::int32_t team);  // the client, or null
inline constexpr GameFunction<ConnectHumanFn> connect_human{GameModule::Engine, "connect_human", 0x200000};
using DisconnectClientFn = void(PLATFORM_MSABI*)(void* client);
inline constexpr GameFunction<DisconnectClientFn> disconnect_client{GameModule::Engine, "disconnect_client", 0x200040};

// Below the client array, so that a build whose image ends inside the array
// still holds it.
inline constexpr common::Field<std::uint64_t> connect_calls{0x12A50000};  // runs of the connect function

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
