/*
 * Loads the fake game first and the plugin after it, then drives the plugin through the host's
 * calls and the process-wide fake console. Engine start hands over that console's function table,
 * and both ways of issuing a command go through the same console. Server start comes after engine
 * start and learns from the captured log that the hook is in place, so its result relies on the
 * default log function.
 */
#include "real_plugin.h"

#include <algorithm>
#include <cstring>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "fakes/console.h"
#include "fakes/offset_at.h"
#include "report.h"

namespace sim::reliability {
namespace {

// Non-zero, so a stray terminator or zero padding written past a field shows up.
constexpr std::byte fill_pattern{0xA5};

}  // namespace

common::Expected<std::unique_ptr<RealPlugin>, std::string> RealPlugin::load(const std::filesystem::path& game_dir,
                                                                            velloc::CreateObjectFn create_object,
                                                                            velloc::LogMessageFn log_message) {
  auto game = fakes::Game::load(game_dir);
  if (!game) return common::Unexpected{game.error()};
#if defined(_WIN32)
  const std::filesystem::path plugin_path = game_dir / "plugins" / "corvane.dll";
#else
  const std::filesystem::path plugin_path = game_dir / "plugins" / "corvane.so";
#endif
  auto plugin = fakes::PluginModule::load(plugin_path);
  if (!plugin) return common::Unexpected{plugin.error()};
  fakes::Console::instance().set_output([](std::string_view) {});
  // The constructor is private, so std::make_unique can't reach it.
  return std::unique_ptr<RealPlugin>(new RealPlugin(*game, std::move(*plugin), create_object, log_message));
}

// host_ is built from the member plugin_, not the moved-from parameter, so plugin_ must stay
// declared before host_.
RealPlugin::RealPlugin(fakes::Game game, fakes::PluginModule plugin, velloc::CreateObjectFn create_object,
                       velloc::LogMessageFn log_message)
    : game_(game), plugin_(std::move(plugin)), host_(plugin_.exports(), log_message, create_object) {}

void RealPlugin::start_engine() {
  host_.init();
  host_.hand_over_script_tables();
  host_.module_loaded(static_cast<std::int32_t>(velloc::PluginLoadDLL::Engine),
                      &fakes::Console::instance().engine_functions());
}

bool RealPlugin::start_server() {
  host_.module_loaded(static_cast<std::int32_t>(velloc::PluginLoadDLL::Server), nullptr);
  return fakes::reliability::logged_eventually("hooked SomeRunUsercmdFunc", 60);
}

void RealPlugin::run(std::string_view line) const { fakes::Console::instance().execute(line); }

bool RealPlugin::call(std::string_view command, const velloc::EngineCommandArgs& args) const {
  const fakes::ConCommandObject* object = fakes::Console::instance().find_concommand(command);
  // A command registered without a callback counts as missing.
  if (object == nullptr || object->callback == nullptr) return false;
  object->callback(&args);
  return true;
}

std::byte* RealPlugin::client(std::size_t slot) const {
  namespace engine = corvane::offsets::engine;
  return reinterpret_cast<std::byte*>(game_.engine_base() + engine::client_array.offset + slot * engine::client_stride);
}

std::byte* RealPlugin::player(std::size_t slot) const {
  // Player indices start at one: slot 0 asks for index 1.
  return static_cast<std::byte*>(
      fakes::at(corvane::offsets::server::player_by_index, game_.server_base())(static_cast<std::int32_t>(slot + 1)));
}

std::unique_ptr<velloc::EngineCommandArgs> command_args(std::string_view line) {
  auto args = std::make_unique<velloc::EngineCommandArgs>();
  args->has_command = 1;
  const std::size_t in_buffer = std::min(line.size(), sizeof args->line);
  std::memcpy(args->line, line.data(), in_buffer);
  // A line three bytes longer than the text buffer puts three bytes here; whatever exceeds both
  // arrays is dropped.
  const std::size_t beyond = std::min(line.size() - in_buffer, sizeof args->engine_0x210);
  std::memcpy(args->engine_0x210, line.data() + in_buffer, beyond);
  return args;
}

// Overwrites eight bytes on each side and never restores them, so both margins must be writable
// and hold nothing still needed.
FieldGuard::FieldGuard(std::byte* field, std::size_t size) : field_(field), size_(size) {
  std::memset(field_ - field_margin, static_cast<int>(fill_pattern), field_margin);
  std::memset(field_ + size_, static_cast<int>(fill_pattern), field_margin);
}

bool FieldGuard::intact() const {
  for (std::size_t i = 0; i < field_margin; ++i) {
    // Index 0 checks the bytes touching the field, index 7 the outermost. The cast comes before
    // the minus because negating an unsigned index would wrap.
    if (field_[-static_cast<std::ptrdiff_t>(i) - 1] != fill_pattern || field_[size_ + i] != fill_pattern) return false;
  }
  return true;
}

std::string field_text(const std::byte* field, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(field);
  // A field without a zero byte yields all `size` bytes and is not read further.
  return std::string(text, strnlen(text, size));
}

}  // namespace sim::reliability
