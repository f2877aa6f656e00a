#pragma once

// server.dll, for the same build: each offset from the module's base address
// written once, with its name and its type.

#include <cstddef>
#include <cstdint>

#include "common/field.h"
#include "corvane/offsets/offset.h"
#include "platform/abi.h"

namespace corvane::offsets::server {

// Functions, with the signatures the plugin calls them with.
using ClientFullyConnectedFn = void(PLATFORM_MSABI*)(void* null, std::uint16_t edict, bool fully);
inline constexpr GameFunction<ClientFullyConnectedFn> client_fully_connected{GameModule::Server,
                                                                             "client_fully_connected", 0x153B70};
using PlayerByIndexFn = void*(PLATFORM_MSABI*)(std::int32_t index);  // counts from 1; null when no player
inline constexpr GameFunction<PlayerByIndexFn> player_by_index{GameModule::Server, "player_by_index", 0x26AA10};
using RunNullCommandFn = void(PLATFORM_MSABI*)(void* player);
inline constexpr GameFunction<RunNullCommandFn> run_null_command{GameModule::Server, "run_null_command", 0x5A9FD0};

// Hook targets. What they return is passed on, never read.
using RunUsercmdFn = std::uintptr_t(PLATFORM_MSABI*)(std::uint8_t flag);
inline constexpr HookTarget<RunUsercmdFn> some_run_usercmd_func{GameModule::Server, "SomeRunUsercmdFunc",
                                                                0x483A50};  // runs the user commands of a tick

// Fields of one player entity.
namespace player {
inline constexpr common::Field<std::uint32_t> index{0x58};
inline constexpr common::Field<std::int32_t> team{0x5E4};
inline constexpr common::ByteArrayField<16> clan_tag{0x1CD1};  // at an odd offset
}  // namespace player

}  // namespace corvane::offsets::server
