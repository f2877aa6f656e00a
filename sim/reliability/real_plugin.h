#pragma once

// The real plugin binary (corvane.dll under Wine, corvane.so natively) in
// this process, as the host drives it: the fake game's modules loaded, the
// host's calls through fakes::Host, console lines on the engine's console and
// the host's log captured for the reliability checks. The plugin's state is
// per process: one RealPlugin per test process.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "fakes/game.h"
#include "fakes/host.h"
#include "fakes/plugin_module.h"
#include "report.h"
#include "velloc/testing/captured_log.h"
#include "velloc/wrappers/concommands.h"

namespace sim::reliability {

// The report's checks, as the tables here use them.
using fakes::reliability::error_level;
using fakes::reliability::eventually_holds_report;
using fakes::reliability::ExpectedRecord;
using fakes::reliability::fatal_report;
using fakes::reliability::followed_by;
using fakes::reliability::holds_report;
using fakes::reliability::info_level;
using fakes::reliability::logged_eventually;
using fakes::reliability::returns;
using fakes::reliability::still_ticks;
using fakes::reliability::warn_level;

class RealPlugin {
 public:
  // The game's modules from `game_dir`, the plugin from its plugin folder.
  // The host lends `create_object`, which may be null, and logs through
  // `log_message`.
  static common::Expected<std::unique_ptr<RealPlugin>, std::string> load(
      const std::filesystem::path& game_dir, velloc::CreateObjectFn create_object,
      velloc::LogMessageFn log_message = velloc::testing::CapturedLog::log_message());

  fakes::Host& host() noexcept { return host_; }
  const fakes::PluginExports& exports() const noexcept { return plugin_.exports(); }
  const fakes::Game& game() const noexcept { return game_; }

  // PLUGIN_INIT, the script-VM tables and the engine module with the
  // console's engine data.
  void start_engine();
  // Then the server module; waits out the plugin's ten-second pause until
  // the user-command hook is in place (seen in the captured log). False when
  // it never is.
  bool start_server();

  // One console line, on the calling thread as on the engine's console thread.
  void run(std::string_view line) const;
  // Calls the callback the plugin registered for `command` with `args`, as
  // the engine does with a command line it holds; false when no such command.
  bool call(std::string_view command, const velloc::EngineCommandArgs& args) const;

  // The engine client object of a slot, and the server's player entity of
  // that slot (null without one).
  std::byte* client(std::size_t slot) const;
  std::byte* player(std::size_t slot) const;

 private:
  RealPlugin(fakes::Game game, fakes::PluginModule plugin, velloc::CreateObjectFn create_object,
             velloc::LogMessageFn log_message);

  fakes::Game game_;
  fakes::PluginModule plugin_;
  fakes::Host host_;
};

// A command-arguments object on the heap at its exact size, so that the
// native sanitizer build sees any read beyond it: `line` fills the text
// buffer from its start, as many bytes as fit; what does not fit goes into
// the engine's bytes after the buffer. A line shorter than the buffer is
// followed by NUL.
std::unique_ptr<velloc::EngineCommandArgs> command_args(std::string_view line);

// The bytes on either side of a 16-byte field, filled with a pattern before
// a write into the field and compared after it.
class FieldGuard {
 public:
  static constexpr std::size_t field_margin = 8;
  explicit FieldGuard(std::byte* field, std::size_t size = 16);
  bool intact() const;

 private:
  std::byte* field_;
  std::size_t size_;
};

// The first `size` bytes of a field, as text up to the first zero byte.
std::string field_text(const std::byte* field, std::size_t size = 16);

}  // namespace sim::reliability
