#pragma once

// Finding the game's modules beside the running executable, and the table of
// game entry points computed from their base addresses.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/layout.h"
#include "corvane/offsets/server.h"
#include "corvane/resolve/resolved_module.h"
#include "corvane/resolve/sources.h"
#include "structs/clientarray.h"
#include "velloc/log.h"
#include "velloc/once_slot.h"

namespace corvane {

inline constexpr velloc::log::Site kq5dlls_site{"corvane::kq5dlls", "src\\kq5dlls"};

// Everything inside the game's modules the bot features use: module base +
// the offset resolved for the loaded build, written by the loaders. All null
// until then. The layouts are held by value, as the client array holds the
// clients', so the views read them as they would constants.
struct SourceEngineData {
  offsets::engine::Server* server = nullptr;
  offsets::engine::GameClients* game_clients = nullptr;
  offsets::engine::CreateFakeClientFn create_fake_client = nullptr;
  offsets::server::ClientFullyConnectedFn client_fully_connected = nullptr;
  offsets::server::RunNullCommandFn run_null_command = nullptr;
  ClientArray client_array;
  offsets::server::PlayerByIndexFn player_by_index = nullptr;
  offsets::PlayerLayout player_layout = offsets::known_player_layout;
  // Set while the loaded build of the module was refused as not fitting:
  // its entries stay null, and the commands that need them say why.
  bool engine_refused = false;
  bool server_refused = false;

  bool& refused(offsets::GameModule module);
};

// How a loader hands a module to those who hook into it: its base address,
// and for engine.dll and server.dll its rows as resolved for its build.
class ModuleLoadCallbacks {
 public:
  virtual void on_client_module(std::uintptr_t base) const = 0;
  virtual void on_server_module(const ResolvedModule& module) const = 0;
  virtual void on_engine_module(const ResolvedModule& module) const = 0;

 protected:
  ~ModuleLoadCallbacks() = default;
};

using ModuleLoadCallbackList = std::vector<std::reference_wrapper<const ModuleLoadCallbacks>>;

// The directory of the running executable, computed once on first use.
inline constinit velloc::OnceSlot<std::filesystem::path> EXE_DIR;
const std::filesystem::path& get_exe_dir();

// The game-data files beside the plugin at `plugin_path` that can be read:
// each other one (but a missing one) is one error record, and is ignored.
GameDataSources read_game_data_sources(const std::filesystem::path& plugin_path);
// Those beside this plugin's own file, read on first use, once per process.
const GameDataSources& game_data_sources();

// Each loads its module from the game directory, does the module's work with
// its base address and gives the handle back; a failure is logged and the
// loader returns. The caller holds the table's lock. The engine and server
// loaders resolve the module's rows from `sources` and the compiled-in table
// and check them before anything is filled or patched.
void load_server_dll(SourceEngineData& data, ModuleLoadCallbackList callbacks,
                     const GameDataSources& sources = game_data_sources());
void load_engine_dll(SourceEngineData& data, ModuleLoadCallbackList callbacks,
                     const GameDataSources& sources = game_data_sources());
void load_matsys_dll(SourceEngineData& data);
void load_client_dll(SourceEngineData& data, ModuleLoadCallbackList callbacks);

}  // namespace corvane

template <>
struct fmt::formatter<corvane::SourceEngineData> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::SourceEngineData& data, Context& context) const {
    const auto address = [](auto pointer) { return reinterpret_cast<std::uintptr_t>(pointer); };
    return fmt::format_to(context.out(),
                          "SourceEngineData {{ server: {:#x}, game_clients: {:#x}, create_fake_client: {:#x}, "
                          "client_fully_connected: {:#x}, run_null_command: {:#x}, client_array: {}, "
                          "player_by_index: {:#x} }}",
                          address(data.server), address(data.game_clients), address(data.create_fake_client),
                          address(data.client_fully_connected), address(data.run_null_command), data.client_array,
                          address(data.player_by_index));
  }
};
