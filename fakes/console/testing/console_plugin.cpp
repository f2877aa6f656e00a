// A plugin for the console's end-to-end tests: on the engine notification it
// registers a variable and two commands through the framework, and logs
// what the engine hands its callbacks.

#include <optional>
#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velloc/entry.h"
#include "velloc/wrappers/concommands.h"
#include "velloc/wrappers/convars.h"
#include "velloc/wrappers/tessaril.h"

namespace console_plugin {

// Registers two variables and two commands once the framework reports that the engine is loaded,
// and logs an error for each registration that fails. The handle of sim_test_level goes into
// LEVEL, which the change callback and the sim_test_read command read later. The callbacks log
// under a site of their own, so a test can tell their lines from the others.
inline constexpr velloc::log::Site root_site{"console_plugin", "src\\console_plugin"};
// What the callbacks saw, apart from the framework's own lines.
inline constexpr velloc::log::Site log_site{"console_plugin::seen", "src\\console_plugin"};

// Global because the engine's callbacks are plain function pointers and carry no plugin object. It
// is filled once, after sim_test_level has been registered.
constinit velloc::OnceSlot<velloc::ConVarHandle> LEVEL;

void PLATFORM_MSABI on_level_changed(void*, const char* old_value, float old_float) noexcept {
  // The function is noexcept, so an exception leaving it would end the process; the formatting
  // therefore runs inside contain.
  velloc::contain([&] {
    // The callback is live from registration on, a moment before LEVEL is filled, so a change in
    // between finds no handle and is not logged.
    const velloc::ConVarHandle* level = LEVEL.test();
    if (level == nullptr) return;
    // The variable already holds its new value here, so going from 5 to 7 logs "5" (5) to "7".
    VELLOC_INFO(log_site, "sim_test_level changed from {:?} ({}) to {:?}", old_value, old_float,
                level->get_string().value_or("<none>"));
  });
}

void echo(velloc::LazyCommandArgs& args) {
  VELLOC_INFO(log_site, "echo command {:?} args {}", args.command(), args.args());
}

void read_level(velloc::LazyCommandArgs&) {
  const velloc::ConVarHandle& level = LEVEL.wait();
  VELLOC_INFO(log_site, "sim_test_level is {:?} as text and {} as integer", level.get_string().value_or("<none>"),
              level.get_int());
}

void log_failure(std::string_view name, const velloc::RegisterResult& result) {
  if (!result) VELLOC_ERROR(log_site, "registering {} failed: {}", name, velloc::debug_text(result.error()));
}

struct ConsolePlugin {
  static ConsolePlugin create() { return {}; }
  void init(const velloc::InitData&) {}
  void run() const {}
  void on_module_loaded(const velloc::ModuleLoadEvent& event) const {
    // Null when the event holds another alternative, so other module loads are ignored.
    const auto* engine = std::get_if<velloc::EngineLoaded>(&event);
    if (engine == nullptr) return;

    const std::optional<velloc::ConVarHandle> level = velloc::ConVarHandle::create();
    if (!level) {
      VELLOC_ERROR(log_site, "no ConVar object for sim_test_level");
      // Leaves before the other registrations too: without an object for this variable, neither
      // sim_test_hidden nor the commands are registered.
      return;
    }
    velloc::ConVarRegistration registration{.name = "sim_test_level",
                                            .default_value = "5",
                                            .flags = 4,
                                            .help_string = "a level from 0 to 10",
                                            .use_min = true,
                                            .min_value = 0.0f,
                                            .use_max = true,
                                            .max_value = 10.0f,
                                            .change_callback = &on_level_changed};
    const velloc::RegisterResult registered = level->register_with_engine(std::move(registration));
    log_failure("sim_test_level", registered);
    // Only a registered variable is published, so whoever finds a handle in LEVEL can read a value
    // through it.
    if (registered) LEVEL.fill(*level);

    // From here on a failure is logged and the next registration still goes ahead.
    log_failure("sim_test_hidden", engine->functions.register_convar("sim_test_hidden", "secret", 0x1000, ""));
    // command_callback turns echo, which takes parsed words, into a function with the engine's
    // callback signature.
    log_failure("sim_test_echo",
                engine->functions.register_concommand("sim_test_echo", &velloc::command_callback<&echo>,
                                                      "logs the words it receives", 0));
    log_failure("sim_test_read",
                engine->functions.register_concommand("sim_test_read", &velloc::command_callback<&read_level>,
                                                      "logs sim_test_level", 0));
  }
  void on_script_vm_created(const velloc::ScriptVmHandle&) const {}
  void on_script_vm_destroyed(velloc::ScriptContext) const {}
  void on_presence_received(velloc::HostPresence* const&) const {}
};

}  // namespace console_plugin

// Has to stand before the first code that formats a ConsolePlugin. Parsing of the format text is
// inherited from the string_view formatter.
template <>
struct fmt::formatter<console_plugin::ConsolePlugin> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const console_plugin::ConsolePlugin&, Context& context) const {
    return fmt::format_to(context.out(), "ConsolePlugin");
  }
};

VELLOC_ENTRY(console_plugin::ConsolePlugin, console_plugin::root_site)
