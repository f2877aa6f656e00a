#pragma once

// engine.dll, for the one build of the game this plugin knows: each offset
// from the module's base address written once, with its name and its type.

#include <cstddef>
#include <cstdint>

#include "common/field.h"
#include "corvane/offsets/offset.h"
#include "platform/abi.h"

namespace corvane::offsets::engine {

// The client slots: one engine client object each, of which the plugin
// knows the fields below.
inline constexpr std::size_t client_count = 32;
inline constexpr std::uintptr_t client_stride = 0x2D728;

struct Server;       // the server object
struct GameClients;  // the engine's own record of its clients
struct ClientSlot;   // one engine client object, read through its layout

// Globals.
inline constexpr PassedObject<Server> server{GameModule::Engine, "server", 0x12A53D40};
inline constexpr PassedObject<GameClients> game_clients{GameModule::Engine, "game_clients", 0x13F0AAA8};
inline constexpr GameSlots<ClientSlot, client_count, client_stride> client_array{GameModule::Engine, "client_array",
                                                                                 0x12A53F90};  // slot 0

// Functions, with the signatures the plugin calls them with.
using CreateFakeClientFn = void*(PLATFORM_MSABI*)(Server* server, const char* name, const char* empty,
                                                  const char* same_empty, std::int32_t team, std::int32_t zero);
inline constexpr GameFunction<CreateFakeClientFn> create_fake_client{GameModule::Engine, "create_fake_client",
                                                                     0x114C60};  // the new client, or null

// Hook targets. What they return is passed on, never read.
using ConnectFn = std::uintptr_t(PLATFORM_MSABI*)(void* client, void* context);
inline constexpr HookTarget<ConnectFn> some_sub_func_connect{GameModule::Engine, "SomeSubFunc_Connect",
                                                             0x105ED0};  // handles a connecting client

// Fields of one engine client object.
namespace client {
inline constexpr common::Field<std::uint16_t> edict{0x14};
inline constexpr common::TextField<64> name{0x16};
inline constexpr common::Field<std::int32_t> signon{0x2A0};
inline constexpr common::ByteArrayField<16> clan_tag{0x358};
inline constexpr common::Field<std::uint8_t> fake_player{0x484};  // bit 0 set for a bot
}  // namespace client

}  // namespace corvane::offsets::engine
