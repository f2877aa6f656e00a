#include "kq5dlls.h"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/offsets/checker.h"
#include "corvane/offsets/table.h"
#include "module_listing/listed_functions.h"
#include "platform/module.h"
#include "platform/module_image.h"
#include "platform/path_text.h"
#include "velloc/fatal.h"
#include "velloc/no_destructor.h"
#include "velloc/text.h"

namespace corvane {
namespace {

// LoadLibraryExW flag words.
constexpr std::uint32_t default_search = 0;
constexpr std::uint32_t altered_search_path = 0x8;  // resolve the module's own imports from its directory

struct GameModule {
  std::string file_name;
  bool in_retail_dir;  // EXE_DIR\bin\x64_retail rather than EXE_DIR itself
  std::uint32_t flags;
  std::optional<offsets::GameModule> table_rows;  // whose rows of the offset table the module must fit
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

 private:
  std::uintptr_t base_;
  std::optional<platform::ImageHeaders> headers_;
  common::Expected<module_listing::ListedFunctions, module_listing::ListingError> listing_;
};

// Checks every row of the table that belongs to the module. A module that
// does not fit is named with the build it is (its image size and time stamp,
// so an operator can tell which game build the server runs), followed by one
// warning when what it lists cannot be used and one error per row that does
// not fit. A module that fits logs nothing here, so the records of a load
// stay as they always were.
bool fits_offset_table(const GameModule& module, offsets::GameModule rows, std::uintptr_t base) {
  const LoadedModuleFacts facts(base);
  std::vector<std::string> refusals;
  for (const offsets::OffsetEntry& entry : offsets::offset_table) {
    if (entry.module != rows) continue;
    if (const auto refusal = offsets::check_entry(entry, facts)) {
      refusals.push_back(offsets::refusal_text(module.file_name, entry, *refusal));
    }
  }
  if (refusals.empty()) return true;
  const auto& headers = facts.headers();
  VELLOC_INFO(
      kq5dlls_site, "{}",
      offsets::identity_text(module.file_name, facts.image_size(), headers ? headers->time_stamp : std::nullopt));
  if (!facts.listing_usable()) {
    VELLOC_WARN(kq5dlls_site, "the functions {} lists cannot be used: {}", module.file_name, facts.listing_error());
  }
  for (const std::string& refusal : refusals) VELLOC_ERROR(kq5dlls_site, "{}", refusal);
  return false;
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
  // A module that does not fit the offsets is an ordinary refusal: nothing
  // is filled or hooked in it, and the handle goes back as usual.
  if (!module.table_rows || fits_offset_table(module, *module.table_rows, loaded->base)) work(loaded->base);
  // Reached only when the work finished or was refused: a fatal failure in a
  // callback keeps the handle.
  if (const auto released = platform::release_module(*loaded); !released) {
    VELLOC_ERROR(kq5dlls_site, "couldn't close the handle_engine; {}", platform::error_text(released.error()));
  }
}

void fill_server_entries(SourceEngineData& data, std::uintptr_t base) {
  data.client_fully_connected = offsets::server::client_fully_connected.at(base);
  data.run_null_command = offsets::server::run_null_command.at(base);
  data.player_by_index = offsets::server::player_by_index.at(base);
}

void fill_engine_entries(SourceEngineData& data, std::uintptr_t base) {
  data.server = offsets::engine::server.at(base);
  data.game_clients = offsets::engine::game_clients.at(base);
  data.create_fake_client = offsets::engine::create_fake_client.at(base);
  data.client_array = ClientArray::from_addr(offsets::engine::client_array.at(base));
}

}  // namespace

const std::filesystem::path& get_exe_dir() {
  if (const std::filesystem::path* dir = EXE_DIR.test()) return *dir;
  static velloc::NoDestructor<std::mutex> computing;
  const std::lock_guard lock(*computing);
  // A failed computation leaves the slot empty, so the next use fails too.
  if (!EXE_DIR.is_filled()) EXE_DIR.fill(compute_exe_dir());
  return EXE_DIR.wait();
}

void load_server_dll(SourceEngineData& data, ModuleLoadCallbackList callbacks) {
  const GameModule module{std::string(platform::library_prefix) + "server.dll", false, default_search,
                          offsets::GameModule::Server};
  load_game_module(module, [&](std::uintptr_t base) {
    fill_server_entries(data, base);
    for (const ModuleLoadCallbacks& callback : callbacks) callback.on_server_module(base);
  });
}

void load_engine_dll(SourceEngineData& data, ModuleLoadCallbackList callbacks) {
  load_game_module({"engine.dll", true, altered_search_path, offsets::GameModule::Engine}, [&](std::uintptr_t base) {
    for (const ModuleLoadCallbacks& callback : callbacks) callback.on_engine_module(base);
    fill_engine_entries(data, base);
  });
}

void load_matsys_dll(SourceEngineData& /*data*/) {
  load_game_module({"materialsystem_dx11.dll", true, altered_search_path, std::nullopt},
                   [](std::uintptr_t base) { VELLOC_INFO(kq5dlls_site, "base matsys addr: {:#x}", base); });
}

void load_client_dll(SourceEngineData& /*data*/, ModuleLoadCallbackList callbacks) {
  load_game_module({"client.dll", true, altered_search_path, std::nullopt}, [&](std::uintptr_t base) {
    for (const ModuleLoadCallbacks& callback : callbacks) callback.on_client_module(base);
  });
}

}  // namespace corvane
