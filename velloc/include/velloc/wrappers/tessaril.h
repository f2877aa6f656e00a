#pragma once

// The records that cross the host boundary, in the host process's native form
// (64-bit Windows, little-endian, 8-byte pointers). The framework only reads
// them, and keeps copies rather than the host's pointers.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/abi.h"
#include "velloc/once_slot.h"
#include "velloc/register_error.h"

namespace velloc {

struct HostLogRecord;

using LogMessageFn = void(PLATFORM_MSABI*)(const HostLogRecord* record);
using CreateObjectFn = void*(PLATFORM_MSABI*)(std::int32_t kind);

// Passed by pointer as PLUGIN_INIT's first argument.
struct HostFunctionTable {
  LogMessageFn log_message;      // may be null: records are then dropped
  const void* second_entry;      // the host's; copied, never used
  CreateObjectFn create_object;  // may be null: registrations then fail
};
static_assert(sizeof(HostFunctionTable) == 24);
static_assert(offsetof(HostFunctionTable, log_message) == 0);
static_assert(offsetof(HostFunctionTable, second_entry) == 8);
static_assert(offsetof(HostFunctionTable, create_object) == 16);

// Passed by pointer as PLUGIN_INIT's second argument.
struct HostPluginInfo {
  const void* first_entry;           // the host's; copied, never used
  const void* second_entry;          // the host's; copied, never used
  std::uint64_t plugin_handle_slot;  // read as 8 bytes, only the low 4 are the handle
};
static_assert(sizeof(HostPluginInfo) == 24);
static_assert(offsetof(HostPluginInfo, first_entry) == 0);
static_assert(offsetof(HostPluginInfo, second_entry) == 8);
static_assert(offsetof(HostPluginInfo, plugin_handle_slot) == 16);

// Copies of the entries of both PLUGIN_INIT records, handed to the plugin's
// init operation; lives only for the duration of PLUGIN_INIT.
struct InitData {
  LogMessageFn log_message;
  const void* host_second_entry;
  CreateObjectFn create_object;
  const void* info_first_entry;
  const void* info_second_entry;
  std::uint32_t plugin_handle;

  static InitData from_host(const HostFunctionTable& functions, const HostPluginInfo& info) noexcept {
    return {functions.log_message, functions.second_entry, functions.create_object,
            info.first_entry,      info.second_entry,      static_cast<std::uint32_t>(info.plugin_handle_slot)};
  }
};

// Storage kinds the host's create_object allocates.
enum class ObjectKind : std::int32_t { ConCommand = 0, ConVar = 1 };

// The game module whose load PLUGIN_INFORM_DLL_LOAD reports.
enum class PluginLoadDLL : std::int32_t { Engine = 0, Client = 1, Server = 2 };

// The engine's command-arguments object, owned by the engine.
struct EngineCommandArgs;

using CommandCallback = void(PLATFORM_MSABI*)(const EngineCommandArgs* args);
using ChangeCallback = void(PLATFORM_MSABI*)(void* convar, const char* old_value, float old_float);
using ConCommandConstructorFn = void(PLATFORM_MSABI*)(void* object, const char* name, CommandCallback callback,
                                                      const char* help, std::int32_t flags, void* reserved);
using ConVarMallocFn = void(PLATFORM_MSABI*)(void* area, std::int32_t first, std::int32_t second);
using ConVarRegisterFn = void(PLATFORM_MSABI*)(void* convar, const char* name, const char* default_value,
                                               std::int32_t flags, const char* help, bool use_min, float min_value,
                                               bool use_max, float max_value, ChangeCallback change_callback);

// The engine-data record that comes with the engine module's notification.
struct EngineFunctions {
  ConCommandConstructorFn concommand_constructor;
  ConVarMallocFn convar_malloc;
  ConVarRegisterFn convar_register;
  const void* convar_vtable;
  const void* convar_vtable_2;

  // Creates and registers a console variable in one step, keeping no handle.
  RegisterResult register_convar(std::string_view name, std::string_view default_value, std::int32_t flags,
                                 std::string_view help_string) const;
  // Creates and registers a console command.
  RegisterResult register_concommand(std::string_view name, CommandCallback callback, std::string_view help,
                                     std::int32_t flags) const;
};
static_assert(sizeof(EngineFunctions) == 40);
static_assert(offsetof(EngineFunctions, concommand_constructor) == 0);
static_assert(offsetof(EngineFunctions, convar_malloc) == 8);
static_assert(offsetof(EngineFunctions, convar_register) == 16);
static_assert(offsetof(EngineFunctions, convar_vtable) == 24);
static_assert(offsetof(EngineFunctions, convar_vtable_2) == 32);

// The presence record the host hands to PLUGIN_RECEIVE_PRESENCE; opaque.
struct HostPresence;

// The script VM a notification is about.
enum class ScriptContext : std::int32_t { Server = 0, Client = 1, Ui = 2, UiClient = 3 };

// 0, 1 and 2 name the three VMs; any other host value is a fatal failure.
ScriptContext script_context_from_host(std::int32_t value);
std::string_view debug_text(ScriptContext context) noexcept;
std::string_view display_text(ScriptContext context) noexcept;
// Equal when the same, or when one is UiClient and the other Client or Ui.
bool contexts_match(ScriptContext a, ScriptContext b) noexcept;

// Filled by PLUGIN_INIT; waited for by console variable and command creation.
inline constinit OnceSlot<CreateObjectFn> CREATE_OBJECT_FUNC;
// Filled by the first engine notification with engine data.
inline constinit OnceSlot<EngineFunctions> ENGINE_FUNCTIONS;

}  // namespace velloc
