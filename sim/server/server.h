#pragma once

// The simulated dedicated server: the fake game with its game thread, the
// host that drives the real plugin, the engine's console with the server's
// own commands, and what the host can observe of the plugin's progress
// (its log records and the first bytes of the two hook targets).

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/expected.h"
#include "fakes/console.h"
#include "fakes/game.h"
#include "fakes/host.h"
#include "fakes/host_log.h"
#include "fakes/plugin_module.h"
#include "game_loop.h"
#include "terminal.h"

namespace sim {

// A whole word as a decimal number of the type: digits, after a '-' for a
// signed type, and nothing else (no '+', no blanks). Nothing for any other
// word or a value the type cannot hold. The one rule for every number the
// server's console and options take.
template <class Number>
std::optional<Number> parse(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ServerOptions {
  std::filesystem::path plugin = fakes::default_plugin_path();
  std::uint32_t tick_rate = 60;
  // The console sends the host's calls (`host ...`) instead of the server
  // running the host's order when it starts.
  bool manual_host = false;
  // The host lends no create_object function.
  bool no_create_object = false;
  // Each call of the host's log function returns this many ms late, as a
  // real host's log does when its output blocks.
  std::uint32_t log_delay_ms = 0;
  // Hook targets that the game opens with a short jump (unhookable).
  std::vector<std::string> unhookable;
  // A mismatched build of the game (see game_build.h), run from its own
  // game directory.
  std::optional<std::string> game_build;
  // A person types the console lines: the wait for the server hook is told
  // at its start and end only, not on a status line the typing would share.
  bool interactive = false;
};

// Takes the server option at args[i] and its value, moving i past them:
// true when it took one, false when args[i] is no server option, an error
// text when it is one but malformed.
common::Expected<bool, std::string> take_server_option(const std::vector<std::string>& args, std::size_t& i,
                                                       ServerOptions& options);
// The server options, for usage texts.
std::string_view server_options_help();

enum class HookId { Connect, Usercmd };

struct HookView {
  std::string_view name;              // "SomeSubFunc_Connect", "SomeRunUsercmdFunc"
  std::string_view module;            // "engine.dll", "server.dll"
  std::uintptr_t offset;              // from the module's base
  std::array<std::uint8_t, 8> bytes;  // the target's first bytes now
  bool installed;                     // the bytes differ from the game's: the hook's jump is in place
};

class Server {
 public:
  using Listener = std::function<void(const fakes::LogLine& line)>;

  // Loads the game and the plugin and starts the game thread. The server
  // lives until the process ends, since the plugin's threads may log at any
  // time.
  static common::Expected<Server*, std::string> load(const ServerOptions& options, Terminal& terminal);
  // Loads the server and runs the host's order (`run_host_order`).
  static common::Expected<Server*, std::string> start(const ServerOptions& options, Terminal& terminal);
  // Unless the host is manual, drives the host's order: its first calls of
  // the plugin.
  void run_host_order();

  // Runs right before and right after a console line, on the thread that
  // runs it.
  struct LineWatch {
    std::function<void()> before;
    std::function<void()> after;
  };
  // Runs one console line and returns when it has run: a line of the
  // plugin's commands or variables on the game thread between ticks, any
  // other (the host's commands) on the calling thread, the console thread.
  void execute(std::string_view line, const LineWatch& watch = {});
  // Ends the game thread and the server's own threads (the plugin's go on),
  // and gives the terminal at most `drain_limit` to print what is queued.
  void stop(std::chrono::milliseconds drain_limit = std::chrono::seconds(10));

  // Set by `quit` or `request_quit`; waits end early once it is, and the
  // server prints nothing more of its own or of the host log.
  bool quit_requested() const;
  void request_quit();

  // What the console thread is inside and has not returned from: the
  // host's call, or else the console line; nothing between lines.
  std::optional<std::string> busy_with() const;

  Terminal& terminal() noexcept { return terminal_; }
  const fakes::Game& game() const noexcept { return game_; }
  GameLoop& loop() noexcept { return *loop_; }
  const fakes::Host& host() const noexcept { return host_; }
  HookView hook(HookId id) const;

  // Runs on the logging thread for every record, after it is printed.
  void set_listener(Listener listener);

  // Runs `work` on the game thread and waits for it to finish; false (with a
  // line saying so), and the work never runs, when the game thread has not
  // started it within 10 s.
  bool on_game_thread(std::function<void()> work, std::string_view what);

 private:
  Server(const ServerOptions& options, Terminal& terminal, fakes::Game game, fakes::PluginModule plugin);

  void add_commands();
  void observe(const fakes::LogLine& line);
  void watch_server_hook();
  // A line of the countdown, unless the server is quitting.
  void countdown_note(std::string_view text);
  void countdown_status(std::string_view text);
  // Sleeps until `deadline` (system clock, ms) unless the server quits.
  void sleep_until_ms(std::uint64_t deadline);
  // Sleeps until `done` holds, checking every 50 ms, until `deadline`.
  bool wait_until(const std::function<bool()>& done, std::uint64_t deadline);

  void host_command(const std::vector<std::string>& args);
  void wait_command(const std::vector<std::string>& args);
  void print_status();

  ServerOptions options_;
  Terminal& terminal_;
  fakes::Game game_;
  fakes::PluginModule plugin_;
  fakes::Host host_;
  fakes::Console& console_;
  std::array<std::array<std::uint8_t, 8>, 2> original_bytes_{};
  std::unique_ptr<GameLoop> loop_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool quit_ = false;
  std::optional<std::string> running_line_;
  bool stopping_ = false;
  Listener listener_;
  // When the plugin's log showed each entry part filled and the server hook
  // installed (ms since 1970).
  std::optional<std::uint64_t> engine_part_filled_;
  std::optional<std::uint64_t> server_part_filled_;
  std::optional<std::uint64_t> usercmd_hooked_;
  // The countdown to the server hook has ended, with the hook or without.
  bool server_hook_watched_ = false;
  std::thread watcher_;
};

}  // namespace sim
