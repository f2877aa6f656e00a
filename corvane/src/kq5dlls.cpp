#include "kq5dlls.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/checker.h"
#include "corvane/offsets/table.h"
#include "module_listing/listed_functions.h"
#include "platform/module.h"
#include "platform/module_image.h"
#include "platform/module_path.h"
#include "platform/path_text.h"
#include "velloc/fatal.h"
#include "velloc/no_destructor.h"
#include "velloc/text.h"

namespace corvane {
namespace {

// The value of a process-wide slot, computed on its first use, one
// computation at a time. A computation that fails fatally leaves the slot
// empty, so the next use computes again.
template <class T, class Compute>
const T& computed_once(velloc::OnceSlot<T>& slot, std::mutex& computing, Compute&& compute) {
  if (const T* value = slot.test()) return *value;
  const std::lock_guard lock(computing);
  if (!slot.is_filled()) slot.fill(compute());
  return slot.wait();
}

// LoadLibraryExW flag words.
constexpr std::uint32_t default_search = 0;
constexpr std::uint32_t altered_search_path = 0x8;  // resolve the module's own imports from its directory

struct GameModule {
  std::string file_name;
  bool in_retail_dir;  // EXE_DIR\bin\x64_retail rather than EXE_DIR itself
  std::uint32_t flags;
};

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

// The module as loaded in this process, as the offset checks see it.
class LoadedModuleFacts {
 public:
  explicit LoadedModuleFacts(std::uintptr_t base)
      : base_(base), headers_(platform::read_image_headers(base)), listing_(module_listing::listed_functions(base)) {}

  const std::optional<platform::ImageHeaders>& headers() const { return headers_; }
  // An image whose headers cannot be read has no room for any offset.
  std::uint64_t image_size() const { return headers_ ? headers_->size : 0; }
  common::MemoryAccess access(std::uint64_t offset, std::uint64_t size) const {
    return platform::range_access(base_ + offset, size);
  }
  bool listing_usable() const { return listing_.has_value(); }
  // Why the listing cannot be used; only when it cannot.
  const module_listing::ListingError& listing_error() const { return listing_.error(); }
  std::optional<common::ListedFunction> function_covering(std::uint64_t offset) const {
    return listing_ ? listing_->covering(offset) : std::nullopt;
  }
  // The executable sections inside the image whose pages can be read now: a
  // signature is searched there.
  std::vector<CodeRegion> code() const {
    std::vector<CodeRegion> regions;
    if (!headers_) return regions;
    for (const platform::ImageExtent& extent : headers_->code) {
      if (extent.rva >= headers_->size || extent.size == 0) continue;
      const std::uint64_t size = std::min(extent.size, headers_->size - extent.rva);
      if (!access(extent.rva, size).readable) continue;
      regions.push_back({extent.rva, {reinterpret_cast<const std::uint8_t*>(base_ + extent.rva), size}});
    }
    return regions;
  }

 private:
  std::uintptr_t base_;
  std::optional<platform::ImageHeaders> headers_;
  common::Expected<module_listing::ListedFunctions, module_listing::ListingError> listing_;
};

// "4 rows from corvane.local.toml, 5 by signature from corvane.gamedata.toml":
// the sources in the order they take precedence, each that gave a row.
std::string sources_text(const ResolvedModule& module, const GameDataSources& sources) {
  std::vector<std::string> provenances;
  for (const GameDataSource& source : sources) {
    provenances.push_back(fmt::format("from {}", source.name));
    provenances.push_back(fmt::format("by signature from {}", source.name));
  }
  provenances.push_back(fmt::format("from {}", compiled_in_source));
  std::string text;
  for (const std::string& provenance : provenances) {
    const auto rows = std::count_if(module.rows.begin(), module.rows.end(),
                                    [&](const ResolvedRow& row) { return row.provenance() == provenance; });
    if (rows == 0) continue;
    const std::string_view noun = !text.empty() ? "" : rows == 1 ? " row" : " rows";
    text += fmt::format("{}{}{} {}", text.empty() ? "" : ", ", rows, noun, provenance);
  }
  return text;
}

// "; 5 signatures searched: 5 found once, 0 not found, 0 found more than
// once; 0x2000 bytes of code in 0.031 ms", for a module whose rows were
// looked for by signature.
std::string scan_text(const ResolvedModule& module) {
  if (!module.scan) return {};
  std::size_t once = 0;
  std::size_t none = 0;
  for (const ResolvedRow& row : module.rows) {
    if (!row.search) continue;
    once += row.search->matches.size() == 1 ? 1u : 0u;
    none += row.search->matches.empty() ? 1u : 0u;
  }
  const std::size_t searched = module.scan->signatures;
  const double milliseconds = std::chrono::duration<double, std::milli>(module.scan->took).count();
  return fmt::format(
      "; {} signature{} searched: {} found once, {} not found, {} found more than once; {:#x} bytes of "
      "code in {:.3f} ms",
      searched, searched == 1 ? "" : "s", once, none, searched - once - none, module.scan->bytes, milliseconds);
}

// The layout values that no file states for a build that a file states.
std::string unstated_layout(const ResolvedModule& module) {
  std::string names;
  for (const ResolvedLayoutValue& value : module.layout) {
    if (value.source == compiled_in_source) names += fmt::format("{}{}", names.empty() ? "" : ", ", value.value.name);
  }
  return names;
}

// A source is named only for a build that a file states: otherwise every
// value is the compiled-in table's, and the records stay as they always were.
std::string from_text(const ResolvedModule& module, const ResolvedRow& row) {
  return module.stated ? " " + row.provenance() : std::string();
}

// One text per row or layout value that does not fit: a row that fails the
// guard, or a field that runs past its object.
std::vector<std::string> refusals_of(std::string_view file, const ResolvedModule& module,
                                     const LoadedModuleFacts& facts) {
  std::vector<std::string> refusals;
  for (const ResolvedRow& row : module.rows) {
    if (row.search && !row.search->located()) {
      refusals.push_back(fmt::format("refusing {}: {} {}", file, row.entry.name, module.search_text(row)));
    } else if (const auto refusal = offsets::check_entry(row.entry, facts)) {
      refusals.push_back(offsets::refusal_text(file, row.entry, *refusal, from_text(module, row)));
    }
  }
  for (const ResolvedLayoutValue& value : module.layout) {
    if (!module.runs_past_extent(value)) continue;
    refusals.push_back(fmt::format("refusing {}: {} at {:#x}{} runs past the {} of {:#x} bytes", file, value.value.name,
                                   value.resolved, module.stated ? fmt::format(" from {}", value.source) : "",
                                   module.layout_object(), module.layout_extent()));
  }
  return refusals;
}

// Resolves the module's rows and layout for its build and checks them. A
// build that a file states, or whose rows were looked for by signature, is
// named with its rows' sources and the search's counts and time, then each
// row found by signature with its address, and one warning when it takes
// layout values from the compiled-in table. A module
// that does not fit is named with the build it is (its image size and time
// stamp, so an operator can tell which game build the server runs), followed
// by one warning when what it lists cannot be used and one error per row
// that does not fit. The known build logs nothing here, so the records of a
// load stay as they always were.
std::optional<ResolvedModule> resolve_fitting(std::string_view file, offsets::GameModule rows, std::uintptr_t base,
                                              const GameDataSources& sources) {
  const LoadedModuleFacts facts(base);
  const auto& headers = facts.headers();
  const gamedata::BuildIdentity identity{facts.image_size(), headers ? headers->time_stamp : std::nullopt};
  const ModuleCode code{facts.code(),
                        [&](const offsets::OffsetEntry& row) { return !offsets::check_entry(row, facts); }};
  ResolvedModule module = resolve_module(rows, base, identity, sources, code);
  const std::vector<std::string> refusals = refusals_of(file, module, facts);
  const std::string identity_text = offsets::identity_text(file, identity.image_size, identity.time_stamp);
  if (module.stated) {
    VELLOC_INFO(kq5dlls_site, "{}: {}{}", identity_text, sources_text(module, sources), scan_text(module));
    for (const ResolvedRow& row : module.rows) {
      if (!row.search || !row.search->located()) continue;
      VELLOC_INFO(kq5dlls_site, "{}: {} {}: offset {:#x}, address {:#x}", file, row.entry.name, module.search_text(row),
                  row.entry.offset, base + row.entry.offset);
    }
    if (const std::string unstated = unstated_layout(module); !unstated.empty()) {
      VELLOC_WARN(kq5dlls_site, "{}: no game-data file states {} for this build; the known build's values are used",
                  identity_text, unstated);
    }
  } else if (!refusals.empty()) {
    VELLOC_INFO(kq5dlls_site, "{}", identity_text);
  }
  if (refusals.empty()) return module;
  if (!facts.listing_usable()) {
    VELLOC_WARN(kq5dlls_site, "the functions {} lists cannot be used: {}", file, facts.listing_error());
  }
  for (const std::string& refusal : refusals) VELLOC_ERROR(kq5dlls_site, "{}", refusal);
  return std::nullopt;
}

template <class Work>
void load_game_module(const GameModule& module, Work&& work) {
  std::filesystem::path path = get_exe_dir();
  if (module.in_retail_dir) path = path / "bin" / "x64_retail";
  path /= module.file_name;
  VELLOC_INFO(kq5dlls_site, "loading {} from path {}", module.file_name, path_text(path));

  const auto loaded = platform::load_module(path, module.flags);
  if (!loaded) {
    VELLOC_ERROR(kq5dlls_site, "{}", platform::error_text(loaded.error()));
    return;
  }
  work(loaded->base);
  // Reached only when the work finished or was refused: a fatal failure in a
  // callback keeps the handle.
  if (const auto released = platform::release_module(*loaded); !released) {
    VELLOC_ERROR(kq5dlls_site, "couldn't close the handle_engine; {}", platform::error_text(released.error()));
  }
}

// A module that does not fit its rows is an ordinary refusal: nothing is
// filled or hooked in it, and the handle goes back as usual.
template <class Work>
void load_table_module(const GameModule& module, offsets::GameModule rows, const GameDataSources& sources,
                       Work&& work) {
  load_game_module(module, [&](std::uintptr_t base) {
    if (const auto resolved = resolve_fitting(module.file_name, rows, base, sources)) work(*resolved);
  });
}

void fill_server_entries(SourceEngineData& data, const ResolvedModule& module) {
  data.client_fully_connected = module.at(offsets::server::client_fully_connected);
  data.run_null_command = module.at(offsets::server::run_null_command);
  data.player_by_index = module.at(offsets::server::player_by_index);
  data.player_layout = module.player_layout();
}

void fill_engine_entries(SourceEngineData& data, const ResolvedModule& module) {
  data.server = module.at(offsets::engine::server);
  data.game_clients = module.at(offsets::engine::game_clients);
  data.create_fake_client = module.at(offsets::engine::create_fake_client);
  data.client_array = ClientArray::from_addr(module.at(offsets::engine::client_array), module.client_layout());
}

}  // namespace

const std::filesystem::path& get_exe_dir() {
  static velloc::NoDestructor<std::mutex> computing;
  return computed_once(EXE_DIR, *computing, compute_exe_dir);
}

GameDataSources read_game_data_sources(const std::filesystem::path& plugin_path) {
  const std::array<std::string_view, 2> names{gamedata::operator_file_name, gamedata::shipped_file_name};
  const auto paths = gamedata::game_data_paths(plugin_path);
  GameDataSources sources;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto data = gamedata::load_game_data(paths[i], game_data_schema());
    if (data) {
      sources.push_back({std::string(names[i]), std::move(*data)});
    } else if (!data.error().missing) {
      VELLOC_ERROR(kq5dlls_site, "{}", data.error().text());
    }
  }
  return sources;
}

const GameDataSources& game_data_sources() {
  static constinit velloc::OnceSlot<GameDataSources> sources;
  static velloc::NoDestructor<std::mutex> reading;
  return computed_once(sources, *reading, [] {
    const auto plugin_path = platform::module_path_of(reinterpret_cast<const void*>(&game_data_sources));
    if (plugin_path) return read_game_data_sources(*plugin_path);
    VELLOC_WARN(kq5dlls_site, "no game-data file is read: the plugin's own file is unknown (os error {})",
                plugin_path.error());
    return GameDataSources{};
  });
}

void load_server_dll(SourceEngineData& data, ModuleLoadCallbackList callbacks, const GameDataSources& sources) {
  const GameModule module{std::string(platform::library_prefix) + "server.dll", false, default_search};
  load_table_module(module, offsets::GameModule::Server, sources, [&](const ResolvedModule& resolved) {
    fill_server_entries(data, resolved);
    for (const ModuleLoadCallbacks& callback : callbacks) callback.on_server_module(resolved);
  });
}

void load_engine_dll(SourceEngineData& data, ModuleLoadCallbackList callbacks, const GameDataSources& sources) {
  load_table_module({"engine.dll", true, altered_search_path}, offsets::GameModule::Engine, sources,
                    [&](const ResolvedModule& resolved) {
                      for (const ModuleLoadCallbacks& callback : callbacks) callback.on_engine_module(resolved);
                      fill_engine_entries(data, resolved);
                    });
}

void load_matsys_dll(SourceEngineData& /*data*/) {
  load_game_module({"materialsystem_dx11.dll", true, altered_search_path},
                   [](std::uintptr_t base) { VELLOC_INFO(kq5dlls_site, "base matsys addr: {:#x}", base); });
}

void load_client_dll(SourceEngineData& /*data*/, ModuleLoadCallbackList callbacks) {
  load_game_module({"client.dll", true, altered_search_path}, [&](std::uintptr_t base) {
    for (const ModuleLoadCallbacks& callback : callbacks) callback.on_client_module(base);
  });
}

}  // namespace corvane
