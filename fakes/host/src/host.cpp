/*
 * Drives a plugin through its entry points from the host's side. Calls into the plugin pass
 * through a Host method that first puts a Calling mark in place, which names the entry point until
 * the call returns. The mark and the report times share one mutex, held just long enough to write
 * them and released before the plugin runs, so another thread can ask what the plugin is busy with
 * even while it hangs. The script tables, VM objects and registration counter belong to the
 * process and are shared by its Host objects.
 */
#include "fakes/host.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "velloc/bindings.h"

namespace fakes {
namespace {

// Relaxed order is enough, as the number is a plain tally and no other data is published through
// it.
std::atomic<std::uint64_t> registrations{0};

void PLATFORM_MSABI register_script_function(void* /*sqvm*/, velloc::SqFuncRegistration* /*registration*/,
                                             std::uint8_t /*unknown*/) {
  registrations.fetch_add(1, std::memory_order_relaxed);
}

// The table holds bare void* addresses, so a signature that drifted from the plugin's would go
// unnoticed without this check.
static_assert(std::is_same_v<decltype(&register_script_function), velloc::SqRegisterFunctionFn>);

// Entries 1 to 33 are the host's own VM functions, which the plugin carries
// but never calls.
void PLATFORM_MSABI other_script_function() {}

// The raw table as the host lends it: 34 function addresses, none null.
struct ScriptTable {
  std::array<void*, 34> entries;
};

ScriptTable make_script_table() {
  ScriptTable table{};
  const auto entry0 = &register_script_function;
  const auto other = &other_script_function;
  // Copies the pointer's bytes because static_cast can't turn a function pointer into void*.
  std::memcpy(&table.entries[0], &entry0, sizeof entry0);
  for (std::size_t i = 1; i < table.entries.size(); ++i) std::memcpy(&table.entries[i], &other, sizeof other);
  return table;
}

// The host keeps its tables and VM objects for the life of the process.
const ScriptTable client_table = make_script_table();
const ScriptTable server_table = make_script_table();
struct ScriptVm {
  std::int32_t context;
};
// Each entry's index equals its context, which lets script_vm_created pick by context.
ScriptVm script_vms[3] = {{0}, {1}, {2}};

// Cast to 32 bits, this gives 0x0C0A; the 1 in the upper half is dropped, so comparing all eight
// bytes would not match plugin_handle().
constexpr std::uint64_t handle_slot = 0x0000'0001'0000'0C0Aull;  // only the low 4 bytes are the handle

}  // namespace

// Marks the entry point being called for as long as the call lasts.
class Host::Calling {
 public:
  Calling(Host& host, std::string call) : host_(host) {
    std::lock_guard lock(host_.mutex_);
    host_.call_in_progress_ = std::move(call);
  }
  ~Calling() {
    std::lock_guard lock(host_.mutex_);
    host_.call_in_progress_.reset();
  }
  Calling(const Calling&) = delete;
  Calling& operator=(const Calling&) = delete;

 private:
  Host& host_;
};

// Keeps a reference to `plugin`, which must outlive the Host. init() hands out the addresses of
// functions_ and info_, so the Host must also live as long as the plugin uses them.
Host::Host(const PluginExports& plugin, velloc::LogMessageFn log_message, velloc::CreateObjectFn create_object)
    : plugin_(plugin),
      functions_{log_message, nullptr, create_object},
      info_{nullptr, nullptr, handle_slot},
      plugin_handle_(static_cast<std::uint32_t>(handle_slot)) {}

void Host::start(const velloc::EngineFunctions& engine) {
  init();
  hand_over_script_tables();
  module_loaded(static_cast<std::int32_t>(velloc::PluginLoadDLL::Engine), &engine);
  module_loaded(static_cast<std::int32_t>(velloc::PluginLoadDLL::Client), nullptr);
  module_loaded(static_cast<std::int32_t>(velloc::PluginLoadDLL::Server), nullptr);
  for (const velloc::ScriptContext context :
       {velloc::ScriptContext::Server, velloc::ScriptContext::Client, velloc::ScriptContext::Ui}) {
    script_vm_created(static_cast<std::int32_t>(context));
  }
}

void Host::init() {
  const Calling calling(*this, "PLUGIN_INIT");
  plugin_.init(&functions_, &info_);
}

void Host::hand_over_script_tables() {
  {
    // The inner scope clears this mark before the server call sets its own.
    const Calling calling(*this, "PLUGIN_INIT_SQVM_CLIENT");
    plugin_.init_sqvm_client(&client_table);
  }
  const Calling calling(*this, "PLUGIN_INIT_SQVM_SERVER");
  plugin_.init_sqvm_server(&server_table);
}

void Host::module_loaded(std::int32_t kind, const velloc::EngineFunctions* engine) {
  // A kind outside 0 to 2 leaves no report time but still reaches the plugin.
  if (kind >= 0 && static_cast<std::size_t>(kind) < reports_.size()) {
    const std::uint64_t now = now_ms();
    std::lock_guard lock(mutex_);
    Reports& reports = reports_[static_cast<std::size_t>(kind)];
    // Reports at 1000 and 6000 leave first at 1000 and last at 6000.
    if (!reports.first) reports.first = now;
    reports.last = now;
  }
  // The lock above must be released by now, since Calling takes the same non-recursive mutex.
  const Calling calling(*this, fmt::format("PLUGIN_INFORM_DLL_LOAD ({})", kind));
  plugin_.inform_dll_load(kind, engine);
}

// Any VM object will do for a context outside 0 to 2, which the plugin
// refuses before it looks at the object.
void Host::script_vm_created(std::int32_t context) {
  // Context 5 gets the object of context 0, while the number 5 is passed on unchanged.
  ScriptVm* vm = context >= 0 && context < 3 ? &script_vms[context] : &script_vms[0];
  const Calling calling(*this, fmt::format("PLUGIN_INFORM_SQVM_CREATED ({})", context));
  plugin_.inform_sqvm_created(context, vm);
}

void Host::script_vm_destroyed(std::int32_t context) {
  const Calling calling(*this, fmt::format("PLUGIN_INFORM_SQVM_DESTROYED ({})", context));
  plugin_.inform_sqvm_destroyed(context);
}

std::optional<std::string> Host::call_in_progress() const {
  std::lock_guard lock(mutex_);
  return call_in_progress_;
}

std::optional<std::uint64_t> Host::first_report(std::int32_t kind) const {
  if (kind < 0 || static_cast<std::size_t>(kind) >= reports_.size()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return reports_[static_cast<std::size_t>(kind)].first;
}

std::optional<std::uint64_t> Host::last_report(std::int32_t kind) const {
  if (kind < 0 || static_cast<std::size_t>(kind) >= reports_.size()) return std::nullopt;
  std::lock_guard lock(mutex_);
  return reports_[static_cast<std::size_t>(kind)].last;
}

std::uint64_t Host::script_registrations() { return registrations.load(std::memory_order_relaxed); }

// Reads the wall clock, so a clock adjustment can make a later report carry a smaller number.
std::uint64_t Host::now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace fakes
