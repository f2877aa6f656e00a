#pragma once

// The plugin object the framework creates and drives.

#include <cstdint>

#include <fmt/format.h>

#include "bots/mod.h"
#include "kq5dlls.h"
#include "velloc/entry.h"
#include "velloc/log.h"

namespace corvane {

inline constexpr velloc::log::Site lib_site{"corvane", "src\\lib"};

// How long the server and client loader threads wait before loading: the
// game is still setting up the module when the host reports it.
inline constexpr std::uint64_t module_settle_ms = 10'000;

class HooksPlugin {
 public:
  using Sleep = void (*)(std::uint64_t milliseconds);

  static HooksPlugin create();

  // Logs the plugin's version, once, as logging starts: an operator's log
  // tells which release the server runs.
  void init(const velloc::InitData&);
  void run() const {}
  void on_module_loaded(const velloc::ModuleLoadEvent& event) const;
  void on_script_vm_created(const velloc::ScriptVmHandle&) const {}
  void on_script_vm_destroyed(velloc::ScriptContext) const {}
  void on_presence_received(velloc::HostPresence* const&) const {}

  // The start-up sequence for one event, with the loader threads' sleep
  // given: on_module_loaded passes the system's.
  void start_up(const velloc::ModuleLoadEvent& event, Sleep sleep) const;

  velloc::Mutex<SourceEngineData> source_engine_data{};
  Bots bots;
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::HooksPlugin> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::HooksPlugin& plugin, Context& context) const {
    return fmt::format_to(context.out(), "HooksPlugin {{ source_engine_data: Mutex {{ data: {} }}, bots: {} }}",
                          plugin.source_engine_data.unguarded_value(), plugin.bots);
  }
};
