/*
 * Turns the host's C calls into calls on one plugin object, through static bodies that a macro
 * wraps in exported functions. The init body builds the plugin, lets it initialise alone,
 * publishes its pointer in a process-wide slot and only then starts its run method on another
 * thread. The other bodies convert raw host values to typed ones and reach the plugin through that
 * slot, waiting until it is filled. Host tables are copied into slots of their own, so the plugin
 * doesn't depend on the host's memory. Each body runs inside contain, so no exception reaches the
 * host.
 */
#pragma once

// The plugin interface and the one generator of the seven exported entry
// points. A plugin invokes VELLOC_ENTRY once, in its root source file, with
// its plugin type and the log site of its root module.

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "platform/abi.h"
#include "velloc/bindings.h"
#include "velloc/fatal.h"
#include "velloc/log.h"
#include "velloc/once_slot.h"
#include "velloc/sq_register.h"
#include "velloc/thread.h"
#include "velloc/tslog.h"
#include "velloc/wrappers/tessaril.h"

namespace velloc {

// What on_module_loaded receives.
struct EngineLoaded {
  const EngineFunctions& functions;  // the stored copy in ENGINE_FUNCTIONS
};
// Delivered when the host passed a null engine table or when ENGINE_FUNCTIONS refused the copy.
struct EngineFailed {};
// Empty, like ClientLoaded: for these two kinds dll_load ignores the data pointer that came with
// the call.
struct ServerLoaded {};
struct ClientLoaded {};
using ModuleLoadEvent = std::variant<EngineLoaded, EngineFailed, ServerLoaded, ClientLoaded>;

// What on_script_vm_created receives.
struct ScriptVmHandle {
  void* sqvm;
  ScriptContext context;
};

// The operations a plugin type provides, bound at build time. `init` has
// exclusive access; the others share the published object with other threads,
// so a plugin guards its own mutable state.
template <class P>
concept PluginInterface = requires(P& plugin, const P& shared, const InitData& init_data, const ModuleLoadEvent& event,
                                   const ScriptVmHandle& vm, ScriptContext context, HostPresence* const& presence) {
  { P::create() } -> std::same_as<P>;
  // Runs before the object is published. If it throws, the plugin is destroyed and run is not
  // started.
  plugin.init(init_data);
  // Called once init has published the object, on a detached thread, so it may overlap with the
  // callbacks below.
  shared.run();
  shared.on_module_loaded(event);
  shared.on_script_vm_created(vm);
  // Gets the context alone, without the VM pointer, so a plugin that keeps state per VM has to
  // find it by context.
  shared.on_script_vm_destroyed(context);
  // Called only with a non-null pointer, as receive_presence drops null ones.
  shared.on_presence_received(presence);
  { fmt::format("{}", shared) } -> std::same_as<std::string>;
};

// The single plugin object, published at the end of PLUGIN_INIT.
template <class P>
inline constinit OnceSlot<const P*> PLUGIN_OBJECT;

// Blocks until init has filled the slot, so a host call that comes in earlier is held up rather
// than finding no plugin. Code that init itself runs before the fill, such as the plugin's own
// init, must not call this, or it would wait for itself.
template <class P>
const P& plugin_object() noexcept {
  return *PLUGIN_OBJECT<P>.wait();
}

// The bodies of the seven exports for plugin type P, whose own lines carry
// the plugin's root log site.
template <PluginInterface P, const log::Site& root_site>
struct Exports {
  static constexpr log::Site tessaril_site{"velloc::wrappers::tessaril", root_site.module_path, root_site.file};

  static void init(const HostFunctionTable* functions, const HostPluginInfo* info) noexcept {
    contain([&] {
      // Owned here until published, so a failure on the way frees the plugin. create's result is
      // built straight into the new object, so P needs no move constructor.
      std::unique_ptr<P> plugin(new P(P::create()));
      const InitData init_data = InitData::from_host(*functions, *info);
      if (!CREATE_OBJECT_FUNC.fill(init_data.create_object)) {
        VELLOC_ERROR(tessaril_site, "failed to set CREATE_OBJECT_FUNC");
      }
      // Has to precede the first log statement below and the plugin's init, whose records would
      // otherwise be dropped.
      if (!tslog::install_log_sink(init_data.log_message, init_data.plugin_handle)) {
        fail("failed to install the host log sink: a logger is already set");
      }
      VELLOC_INFO(root_site, "plugin logging initialized");
      plugin->init(init_data);
      // From a successful fill on, other threads may use the object, so all exclusive work has to
      // be done by now. If the fill is refused, fail throws and the unique_ptr destroys the
      // rejected plugin, after its text has gone into the message.
      if (!PLUGIN_OBJECT<P>.fill(plugin.get())) {
        fail(fmt::format("failed to set PLUGIN_OBJECT, rejected {}", *plugin));
      }
      plugin.release();  // published: lives until the process ends
      // The lambda captures nothing and gets the plugin from the slot, so the thread doesn't
      // depend on this stack frame.
      spawn_detached([] { plugin_object<P>().run(); });
    });
  }

  static void init_sqvm(const void* raw_table, ScriptContext side) noexcept {
    contain([&] {
      const bool client = side == ScriptContext::Client;
      if (raw_table == nullptr) {
        VELLOC_ERROR(root_site, "failed to get SquirrelFunctions from ptr in {}",
                     client ? "PLUGIN_INIT_SQVM_CLIENT" : "PLUGIN_INIT_SQVM_SERVER");
        // Leaves only the lambda; the side's slot stays as it was.
        return;
      }
      // Checked as a local copy first, so a table with a null entry never reaches the slot that
      // wait_for reads.
      const auto table = SquirrelFunctions::from_raw(raw_table);
      if (!table) {
        VELLOC_ERROR(root_site, "a null entry in the SquirrelFunctions passed to {}; the table is not stored",
                     client ? "PLUGIN_INIT_SQVM_CLIENT" : "PLUGIN_INIT_SQVM_SERVER");
        return;
      }
      (client ? SQ_FUNCTION_TABLES.client_table : SQ_FUNCTION_TABLES.server_table).fill(*table);
    });
  }

  static void sqvm_created(std::int32_t context_value, void* sqvm) noexcept {
    contain([&] {
      const ScriptContext context = script_context_from_host(context_value);
      // The plugin's callback is passed along instead of being called here, which leaves its
      // timing to the registration. It captures sqvm and context by reference, so it must not be
      // kept beyond this call.
      register_marked_sq_functions(root_site, context, sqvm, [&] {
        plugin_object<P>().on_script_vm_created(ScriptVmHandle{sqvm, context});
      });
    });
  }

  static void sqvm_destroyed(std::int32_t context_value) noexcept {
    contain([&] {
      const ScriptContext context = script_context_from_host(context_value);
      plugin_object<P>().on_script_vm_destroyed(context);
    });
  }

  static void dll_load(std::int32_t kind, const EngineFunctions* data) noexcept {
    contain([&] {
      // The host's number is compared as an integer, so a kind this enum doesn't know ends in the
      // warning, and the plugin hears nothing of it.
      switch (kind) {
        // engine_event runs before deliver waits for the plugin, so the engine table is stored
        // even while init is still going on.
        case static_cast<std::int32_t>(PluginLoadDLL::Engine): return deliver(engine_event(data));
        case static_cast<std::int32_t>(PluginLoadDLL::Client): return deliver(ClientLoaded{});
        case static_cast<std::int32_t>(PluginLoadDLL::Server): return deliver(ServerLoaded{});
        default: VELLOC_WARN(root_site, "PLUGIN_INFORM_DLL_LOAD called with unknown PluginLoadDLL type {}", kind);
      }
    });
  }

  static void receive_presence(HostPresence* presence) noexcept {
    // Tested first, so a null presence returns at once, without waiting for the plugin.
    if (presence == nullptr) return;
    contain([&] { plugin_object<P>().on_presence_received(presence); });
  }

 private:
  static ModuleLoadEvent engine_event(const EngineFunctions* data) {
    // The null test must come first, since fill's argument dereferences data.
    if (data == nullptr || !ENGINE_FUNCTIONS.fill(*data)) return EngineFailed{};
    // The slot was filled just above, so this doesn't block. The event refers to the stored copy,
    // not to the host's table.
    return EngineLoaded{ENGINE_FUNCTIONS.wait()};
  }

  // The event is a temporary of dll_load, so a plugin that needs it later must copy it.
  static void deliver(const ModuleLoadEvent& event) { plugin_object<P>().on_module_loaded(event); }
};

}  // namespace velloc

// Generates the seven exports for `PluginType`, whose root module logs at
// `root_site` (a velloc::log::Site with static storage).
#define VELLOC_ENTRY(PluginType, root_site)                                                           \
  using VellocPluginExports = ::velloc::Exports<PluginType, root_site>;                               \
  extern "C" {                                                                                        \
  PLATFORM_EXPORT void PLATFORM_MSABI PLUGIN_INIT(const ::velloc::HostFunctionTable* functions,       \
                                                  const ::velloc::HostPluginInfo* info) {             \
    VellocPluginExports::init(functions, info);                                                       \
  }                                                                                                   \
  PLATFORM_EXPORT void PLATFORM_MSABI PLUGIN_INIT_SQVM_CLIENT(const void* functions) {                \
    VellocPluginExports::init_sqvm(functions, ::velloc::ScriptContext::Client);                       \
  }                                                                                                   \
  PLATFORM_EXPORT void PLATFORM_MSABI PLUGIN_INIT_SQVM_SERVER(const void* functions) {                \
    VellocPluginExports::init_sqvm(functions, ::velloc::ScriptContext::Server);                       \
  }                                                                                                   \
  PLATFORM_EXPORT void PLATFORM_MSABI PLUGIN_INFORM_SQVM_CREATED(std::int32_t context, void* sqvm) {  \
    VellocPluginExports::sqvm_created(context, sqvm);                                                 \
  }                                                                                                   \
  PLATFORM_EXPORT void PLATFORM_MSABI PLUGIN_INFORM_SQVM_DESTROYED(std::int32_t context) {            \
    VellocPluginExports::sqvm_destroyed(context);                                                     \
  }                                                                                                   \
  PLATFORM_EXPORT void PLATFORM_MSABI PLUGIN_INFORM_DLL_LOAD(std::int32_t kind,                       \
                                                             const ::velloc::EngineFunctions* data) { \
    VellocPluginExports::dll_load(kind, data);                                                        \
  }                                                                                                   \
  PLATFORM_EXPORT void PLATFORM_MSABI PLUGIN_RECEIVE_PRESENCE(::velloc::HostPresence* presence) {     \
    VellocPluginExports::receive_presence(presence);                                                  \
  }                                                                                                   \
  }
