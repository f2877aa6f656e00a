// The module locator and the loaders: each game module found beside the
// executable, loaded, handed to its work and given back. The engine and
// server modules are resolved for their build and judged before anything is
// filled or patched in them.

#include "kq5dlls.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "computed_once.h"
#include "corvane/offsets/modules.h"
#include "corvane/resolve/verdict.h"
#include "loaded_module.h"
#include "module_records.h"
#include "platform/module.h"
#include "platform/module_path.h"
#include "platform/path_text.h"
#include "velloc/fatal.h"
#include "velloc/no_destructor.h"
#include "velloc/text.h"

namespace corvane {
namespace {

// What in the path has no text form shows as U+FFFD.
std::string path_text(const std::filesystem::path& path) { return velloc::from_utf8_lossy(platform::path_bytes(path)); }

std::filesystem::path compute_exe_dir() {
  const auto executable = platform::executable_path();
  if (!executable) {
    velloc::fail(fmt::format("Unable to get the path to the executable: os error {}", executable.error()));
  }
  // A bare file name has no directory to look in: the modules would be
  // searched wherever the system searches.
  if (!executable->has_relative_path() || !executable->has_parent_path()) {
    velloc::fail("Executable path has no parent dir");
  }
  return executable->parent_path();
}

// The module's rows and layout resolved for its build and judged, with the
// records of both; nothing when it does not fit.
std::optional<ResolvedModule> resolve_fitting(std::string_view file, offsets::GameModule module, std::uintptr_t base,
                                              const GameDataSources& sources) {
  const LoadedModuleFacts facts(base);
  const ModuleCode code = facts.code();
  ResolvedModule resolved = resolve_module(module, base, facts.identity(), sources, code);
  const ModuleVerdict verdict = judge_module(resolved, code);
  log_resolved_module(file, resolved, sources, facts, verdict);
  if (!verdict.fits()) return std::nullopt;
  return resolved;
}

template <class Work>
void load_game_module(offsets::GameModule module, Work&& work) {
  const offsets::ModuleFacts& facts = offsets::facts_of(module);
  const std::string file = offsets::file_name(facts);
  const std::filesystem::path path = offsets::module_folder(get_exe_dir(), facts) / file;
  VELLOC_INFO(kq5dlls_site, "loading {} from path {}", file, path_text(path));

  const auto loaded = platform::load_module(path, facts.load_flags);
  if (!loaded) {
    VELLOC_ERROR(kq5dlls_site, "{}", platform::error_text(loaded.error()));
    return;
  }
  work(file, loaded->base);
  // Reached only when the work finished or was refused: a fatal failure in a
  // callback keeps the handle.
  if (const auto released = platform::release_module(*loaded); !released) {
    VELLOC_ERROR(kq5dlls_site, "couldn't close the handle_engine; {}", platform::error_text(released.error()));
  }
}

// A module that does not fit its rows is an ordinary refusal: nothing is
// filled or hooked in it, the table remembers it for the commands, and the
// handle goes back as usual.
template <class Work>
void load_table_module(SourceEngineData& data, offsets::GameModule module, const GameDataSources& sources,
                       Work&& work) {
  load_game_module(module, [&](std::string_view file, std::uintptr_t base) {
    const auto resolved = resolve_fitting(file, module, base, sources);
    data.refused(module) = !resolved;
    if (resolved) work(*resolved);
  });
}

void fill_server_entries(SourceEngineData& data, const ResolvedModule& module) {
  data.client_fully_connected = module.at<offsets::server::client_fully_connected>();
  data.run_null_command = module.at<offsets::server::run_null_command>();
  data.player_by_index = module.at<offsets::server::player_by_index>();
  data.player_layout = module.player_layout();
}

void fill_engine_entries(SourceEngineData& data, const ResolvedModule& module) {
  data.server = module.at<offsets::engine::server>();
  data.game_clients = module.at<offsets::engine::game_clients>();
  data.create_fake_client = module.at<offsets::engine::create_fake_client>();
  data.client_array = ClientArray::from_addr(module.at<offsets::engine::client_array>(), module.client_layout());
}

}  // namespace

bool& SourceEngineData::refused(offsets::GameModule module) {
  return module == offsets::GameModule::Engine ? engine_refused : server_refused;
}

const std::filesystem::path& get_exe_dir() {
  static velloc::NoDestructor<std::mutex> computing;
  return computed_once(EXE_DIR, *computing, compute_exe_dir);
}

void load_server_dll(SourceEngineData& data, ModuleLoadCallbackList callbacks, const GameDataSources& sources) {
  load_table_module(data, offsets::GameModule::Server, sources, [&](const ResolvedModule& resolved) {
    fill_server_entries(data, resolved);
    for (const ModuleLoadCallbacks& callback : callbacks) callback.on_server_module(resolved);
  });
}

void load_engine_dll(SourceEngineData& data, ModuleLoadCallbackList callbacks, const GameDataSources& sources) {
  load_table_module(data, offsets::GameModule::Engine, sources, [&](const ResolvedModule& resolved) {
    for (const ModuleLoadCallbacks& callback : callbacks) callback.on_engine_module(resolved);
    fill_engine_entries(data, resolved);
  });
}

void load_matsys_dll(SourceEngineData& /*data*/) {
  load_game_module(offsets::GameModule::Matsys, [](std::string_view, std::uintptr_t base) {
    VELLOC_INFO(kq5dlls_site, "base matsys addr: {:#x}", base);
  });
}

void load_client_dll(SourceEngineData& /*data*/, ModuleLoadCallbackList callbacks) {
  load_game_module(offsets::GameModule::Client, [&](std::string_view, std::uintptr_t base) {
    for (const ModuleLoadCallbacks& callback : callbacks) callback.on_client_module(base);
  });
}

}  // namespace corvane
