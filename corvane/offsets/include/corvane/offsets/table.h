#pragma once

// Every offset the plugin uses inside the game's modules, in one table: what
// lies there and how many bytes the plugin reads, writes or patches there.
// The loaders check a module against its rows before they use it, and the
// fake game and the tools lay out and inspect modules from the same rows.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"

namespace corvane::offsets {

enum class GameModule : std::uint8_t { Engine, Server };

enum class OffsetKind : std::uint8_t {
  Function,    // a game function the plugin calls
  HookTarget,  // a game function the plugin patches
  Data,        // a game object the plugin reads, writes or passes on
};

struct OffsetEntry {
  GameModule module;
  std::string_view name;
  OffsetKind kind;
  std::uintptr_t offset;
  std::size_t size;  // bytes from the offset that the plugin touches
};

// A call reaches the function's first instruction; a hook writes a five-byte
// jump over the function's first bytes. Of an object whose address the plugin
// only passes on, nothing but its start is known.
inline constexpr std::size_t called_function_size = 1;
inline constexpr std::size_t hook_patch_size = 5;
inline constexpr std::size_t passed_object_size = 1;

inline constexpr OffsetEntry offset_table[] = {
    {GameModule::Engine, "server", OffsetKind::Data, engine::server, passed_object_size},
    {GameModule::Engine, "game_clients", OffsetKind::Data, engine::game_clients, passed_object_size},
    {GameModule::Engine, "create_fake_client", OffsetKind::Function, engine::create_fake_client.offset,
     called_function_size},
    {GameModule::Engine, "client_array", OffsetKind::Data, engine::client_array,
     engine::client_count* engine::client_stride},
    {GameModule::Engine, "SomeSubFunc_Connect", OffsetKind::HookTarget, engine::some_sub_func_connect.offset,
     hook_patch_size},
    {GameModule::Server, "client_fully_connected", OffsetKind::Function, server::client_fully_connected.offset,
     called_function_size},
    {GameModule::Server, "run_null_command", OffsetKind::Function, server::run_null_command.offset,
     called_function_size},
    {GameModule::Server, "player_by_index", OffsetKind::Function, server::player_by_index.offset, called_function_size},
    {GameModule::Server, "SomeRunUsercmdFunc", OffsetKind::HookTarget, server::some_run_usercmd_func.offset,
     hook_patch_size},
};

constexpr std::string_view kind_name(OffsetKind kind) noexcept {
  switch (kind) {
    case OffsetKind::Function: return "function";
    case OffsetKind::HookTarget: return "hook target";
    case OffsetKind::Data: return "data";
  }
  return "?";
}

}  // namespace corvane::offsets
