#pragma once

// The mod loader's side of the plugin interface: it calls the plugin's
// entry points with the records the host owns (its function table, the
// script-VM function tables, the engine-data record, script VM objects) and
// remembers when it reported what, so the server can tell how long the
// plugin has been waiting.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/plugin_module.h"
#include "velloc/wrappers/tessaril.h"

namespace fakes {

class Host {
 public:
  // `create_object` may be null, as a host may lend none.
  Host(const PluginExports& plugin, velloc::LogMessageFn log_message, velloc::CreateObjectFn create_object);

  // The order in which a real host starts a plugin: PLUGIN_INIT, both
  // script-VM tables, the engine, client and server modules, then the
  // server, client and UI script VMs.
  void start(const velloc::EngineFunctions& engine);

  void init();                     // PLUGIN_INIT
  void hand_over_script_tables();  // PLUGIN_INIT_SQVM_CLIENT, then PLUGIN_INIT_SQVM_SERVER
  // PLUGIN_INFORM_DLL_LOAD; `engine` is the engine module's data, or null.
  void module_loaded(std::int32_t kind, const velloc::EngineFunctions* engine);
  void script_vm_created(std::int32_t context);    // PLUGIN_INFORM_SQVM_CREATED
  void script_vm_destroyed(std::int32_t context);  // PLUGIN_INFORM_SQVM_DESTROYED

  // Milliseconds since 1970 (the log's clock) of the first and the latest
  // report of a module kind; nothing before the first.
  std::optional<std::uint64_t> first_report(std::int32_t kind) const;
  std::optional<std::uint64_t> last_report(std::int32_t kind) const;

  // The entry point the host is calling and has not returned from, with its
  // argument ("PLUGIN_INFORM_SQVM_CREATED (0)"); nothing between calls.
  std::optional<std::string> call_in_progress() const;

  // The handle the host gave the plugin; every record must carry it.
  std::uint32_t plugin_handle() const noexcept { return plugin_handle_; }
  // Calls of the script VMs' registration function (entry 0 of a table).
  static std::uint64_t script_registrations();

  static std::uint64_t now_ms();

 private:
  class Calling;

  struct Reports {
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> last;
  };

  const PluginExports& plugin_;
  velloc::HostFunctionTable functions_;
  velloc::HostPluginInfo info_;
  std::uint32_t plugin_handle_;
  mutable std::mutex mutex_;
  std::array<Reports, 3> reports_{};  // by module kind: engine, client, server
  std::optional<std::string> call_in_progress_;
};

}  // namespace fakes
