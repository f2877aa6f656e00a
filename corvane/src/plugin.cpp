// The plugin object's operations: the start-up sequence that the host's
// module notifications drive.

#include "plugin.h"

#include <variant>

#include "velloc/thread.h"

namespace corvane {
namespace {

// Merges the call operators of several lambdas into one overload set, so std::visit picks the
// lambda by event type. An event type that no lambda accepts fails to compile.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
// Clang before 17 deduces no template arguments for an aggregate by itself.
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

}  // namespace

HooksPlugin HooksPlugin::create() { return HooksPlugin{}; }

void HooksPlugin::init(const velloc::InitData&) { VELLOC_INFO(lib_site, "corvane " CORVANE_VERSION " loaded"); }

void HooksPlugin::on_module_loaded(const velloc::ModuleLoadEvent& event) const { start_up(event, velloc::sleep_ms); }

// The engine is loaded on the calling thread, the server and client on detached threads, so the
// wait does not hold up the host's notification.
void HooksPlugin::start_up(const velloc::ModuleLoadEvent& event, Sleep sleep) const {
  register_bot_console(event);
  std::visit(Overloaded{
                 [this](const velloc::EngineLoaded&) { load_engine_dll(*acquire(source_engine_data), {bots}); },
                 [](const velloc::EngineFailed&) {},
                 [sleep](const velloc::ServerLoaded&) {
                   velloc::spawn_detached([sleep] {
                     // Sleeping comes before acquire, or the table would stay locked throughout
                     // the wait.
                     sleep(module_settle_ms);
                     // The thread captures only the sleep function and looks the plugin up after
                     // waiting, so it keeps no pointer to this object.
                     const HooksPlugin& plugin = velloc::plugin_object<HooksPlugin>();
                     load_server_dll(*acquire(plugin.source_engine_data), {plugin.bots});
                   });
                 },
                 [this, sleep](const velloc::ClientLoaded&) {
                   // Needs no settling time, so it runs at once.
                   load_matsys_dll(*acquire(source_engine_data));
                   velloc::spawn_detached([sleep] {
                     sleep(module_settle_ms);
                     const HooksPlugin& plugin = velloc::plugin_object<HooksPlugin>();
                     load_client_dll(*acquire(plugin.source_engine_data), {plugin.bots});
                   });
                 },
             },
             event);
}

}  // namespace corvane
