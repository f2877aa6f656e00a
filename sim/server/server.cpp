/*
 * Runs a fake game, its host and the plugin in one process and lets console lines drive them.
 * Loading goes from the game's modules to the plugin to the Server, whose constructor records the
 * hook targets' bytes before the host first calls the plugin; later a difference from those bytes
 * means a hook is in place. Console commands make the host's calls directly, while changes to
 * client slots are posted to the game loop's thread. Log records pass through observe to the
 * terminal and the listener, and a watcher thread reports on the wait for the user-command hook.
 * mutex_ and changed_ tie these threads together, and quitting ends their waits.
 */
#include "server.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/modules.h"
#include "corvane/offsets/server.h"
#include "fakes/game_builds.h"
#include "game_build.h"

namespace sim {
namespace {

namespace engine = corvane::offsets::engine;
namespace server = corvane::offsets::server;

// The offset is the one the plugin's own tables give; target_address turns it into the place in
// the loaded build.
struct HookTarget {
  std::string_view name;
  std::string_view module;
  std::uintptr_t offset;
};
// Indexed by the numeric value of HookId. Entry 0 must stay the target in the engine module,
// because target_address chooses the module's base by that index.
constexpr std::array<HookTarget, 2> hook_targets{{
    {engine::some_sub_func_connect.name, corvane::offsets::facts_of(engine::some_sub_func_connect.module).name,
     engine::some_sub_func_connect.offset},
    {server::some_run_usercmd_func.name, corvane::offsets::facts_of(server::some_run_usercmd_func.module).name,
     server::some_run_usercmd_func.offset},
}};

// Where the target lies in the loaded game: the build its module names may
// have moved it.
std::uintptr_t target_address(const fakes::Game& game, std::size_t id) {
  // Base and build must come from the same module, or the offset would be translated for the wrong
  // image.
  const bool engine_target = id == 0;
  const std::uintptr_t base = engine_target ? game.engine_base() : game.server_base();
  const fakes::GameBuild build = engine_target ? game.engine_build() : game.server_build();
  return base + fakes::offset_in(build, corvane::offsets::OffsetKind::HookTarget, hook_targets[id].offset);
}

// The plugin installs its user-command hook this long after the server
// module's notification; past the grace period the server stops waiting.
constexpr std::uint64_t server_hook_delay_ms = 10'000;
// Added to the delay above, so the watcher gives up once more than 15 s have passed since the
// notification.
constexpr std::uint64_t server_hook_grace_ms = 5'000;
// The messages on a timeout spell out "10 s", so they have to change along with this value.
constexpr auto game_thread_timeout = std::chrono::seconds(10);
// Bounds on numbers from the console: a run of ticks the game thread gets
// through in seconds, a pause of a day at most, a log delay that still lets
// a session end.
constexpr std::uint32_t max_ticks = 100'000;
// 24 * 60 * 60 * 1000 ms. The bound also keeps the sum of a start time and a pause far from
// overflowing.
constexpr std::uint64_t max_wait_ms = 86'400'000;
constexpr std::uint32_t max_log_delay_ms = 10'000;

// Two hex digits per byte with a space between bytes: 0x0f and 0xa0 give "0f a0". No bytes give an
// empty text.
std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (const std::uint8_t byte : bytes) text += fmt::format("{}{:02x}", text.empty() ? "" : " ", byte);
  return text;
}

// Cuts to tenths and does not round: 9870 ms gives "9.8 s" and 99 ms gives "0.0 s".
std::string seconds_text(std::uint64_t milliseconds) {
  return fmt::format("{}.{} s", milliseconds / 1000, milliseconds % 1000 / 100);
}

// total must not be 0. With 2500 of 10000, 2500 * 20 / 10000 fills 5 of the 20 places. The cap at
// width keeps the dots' count from wrapping below zero once done passes total.
std::string progress_bar(std::uint64_t done, std::uint64_t total) {
  constexpr std::size_t width = 20;
  const std::size_t filled = std::min<std::uint64_t>(width, done * width / total);
  return std::string(filled, '#') + std::string(width - filled, '.');
}

// Used in both directions: for the host's notes, and by wait_command, which finds a kind by
// comparing these names.
constexpr std::string_view module_kind_text(std::int32_t kind) {
  switch (kind) {
    case 0: return "engine";
    case 1: return "client";
    case 2: return "server";
    default: return "unknown";
  }
}

// Takes the three names or any number that parses, so contexts without a name can be sent too.
// Empty when the word is neither.
std::optional<std::int32_t> script_context(std::string_view word) {
  if (word == "server") return 0;
  if (word == "client") return 1;
  if (word == "ui") return 2;
  return parse<std::int32_t>(word);
}

}  // namespace

// Three outcomes: true when the option was taken and i stands past it, false with i unchanged when
// the name is not a server option, and an error text when its value is missing or bad. i must be a
// valid index on entry.
common::Expected<bool, std::string> take_server_option(const std::vector<std::string>& args, std::size_t& i,
                                                       ServerOptions& options) {
  const std::string& name = args[i];
  // Moves i onto the value, and the increment at the end moves past it. For "--tick-rate 30" at
  // index 0, i becomes 1 here and 2 at the end. The next argument is taken as it stands, even when
  // it looks like an option.
  const auto value = [&]() -> std::optional<std::string> {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  };
  if (name == "--manual-host") {
    options.manual_host = true;
  } else if (name == "--no-create-object") {
    options.no_create_object = true;
  } else if (name == "--plugin") {
    const auto path = value();
    if (!path) return common::Unexpected{std::string("--plugin needs a path")};
    options.plugin = *path;
  } else if (name == "--tick-rate") {
    const auto text = value();
    // A missing value and one that does not parse both end up empty here and share one error.
    const auto rate = text ? parse<std::uint32_t>(*text) : std::nullopt;
    if (!rate || *rate > 1000) return common::Unexpected{std::string("--tick-rate needs a number from 0 to 1000")};
    options.tick_rate = *rate;
  } else if (name == "--log-delay") {
    const auto text = value();
    const auto delay = text ? parse<std::uint32_t>(*text) : std::nullopt;
    if (!delay || *delay > max_log_delay_ms) {
      return common::Unexpected{fmt::format("--log-delay needs a number of ms from 0 to {}", max_log_delay_ms)};
    }
    options.log_delay_ms = *delay;
  } else if (name == "--unhookable") {
    const auto target = value();
    // The names come from hook_targets, but the error text and the help list them by hand.
    const bool known = target && std::any_of(hook_targets.begin(), hook_targets.end(),
                                             [&](const HookTarget& hook) { return hook.name == *target; });
    if (!known) return common::Unexpected{std::string("--unhookable needs SomeSubFunc_Connect or SomeRunUsercmdFunc")};
    // The option can be repeated, and each use adds a target. Repeating an option with a single
    // value replaces the earlier value.
    options.unhookable.push_back(*target);
  } else if (name == "--game-build") {
    const auto form = value();
    if (!form || !is_game_build(*form)) {
      return common::Unexpected{fmt::format("--game-build needs {}", game_build_names())};
    }
    options.game_build = *form;
  } else {
    // Returned before i is moved, so the caller can try the same argument as an option of its own.
    return false;
  }
  ++i;
  return true;
}

// Defaults and limits are written out in the text, so a change to the bounds in take_server_option
// has to be made here as well.
std::string_view server_options_help() {
  return "  --tick-rate N        game loop ticks per second, 0 to 1000 (default 60; 0 ticks only on `tick`)\n"
         "  --plugin PATH        the plugin binary (default plugins/corvane.dll, plugins/corvane.so natively)\n"
         "  --manual-host        send the host's calls from the console (`host ...`) instead of the host's order\n"
         "  --no-create-object   the host lends the plugin no create_object function\n"
         "  --unhookable NAME    the game opens hook target NAME (SomeSubFunc_Connect or SomeRunUsercmdFunc)\n"
         "                       with a short jump, where no inline hook fits\n"
         "  --log-delay MS       the host's log function returns MS ms after each record (0 to 10000), as a\n"
         "                       real host's log does when its output blocks\n"
         "  --game-build FORM    another build of the game, whose modules no longer fit the plugin's offsets:\n"
         "                       usercmd-inside-function, small-engine-image, data-inside-function; moved,\n"
         "                       layout-changed (each with an operator's game-data file for it);\n"
         "                       moved-without-game-data, rebuilt or ambiguous (each with the signatures\n"
         "                       the plugin ships)\n";
}

// Each step that fails ends the load with its own text, and no Server exists until all have
// succeeded.
common::Expected<Server*, std::string> Server::load(const ServerOptions& options, Terminal& terminal) {
  // Some builds can only be run from a game directory of their own, so asking for one here is
  // refused before anything is loaded.
  if (options.game_build && !runs_in_game_build(*options.game_build)) {
    return common::Unexpected{fmt::format("the {} build of the game runs from its own game directory, mismatched/{}",
                                          *options.game_build, *options.game_build)};
  }
  // The game has its modules loaded before the mod loader reports them.
  auto game = fakes::Game::load(fakes::game_directory());
  if (!game) return common::Unexpected{game.error()};
  // Has to come before the Server is constructed: its constructor records the targets' first
  // bytes, and a later rewrite would look like an installed hook. A name that matches no target is
  // passed over.
  for (const std::string& name : options.unhookable) {
    for (std::size_t id = 0; id < hook_targets.size(); ++id) {
      if (hook_targets[id].name != name) continue;
      if (!game->open_with_short_jump(target_address(*game, id))) {
        return common::Unexpected{fmt::format("cannot rebuild {} with a short jump", name)};
      }
    }
  }
  auto plugin = fakes::PluginModule::load(options.plugin);
  if (!plugin) return common::Unexpected{plugin.error()};

  // Never destroyed: the plugin's threads may log into it until the process ends.
  return new Server(options, terminal, *game, std::move(*plugin));
}

// Load, then the host's calls in their usual order. With manual_host set the second part does
// nothing and the console has to make the calls. A load error is handed on as it is.
common::Expected<Server*, std::string> Server::start(const ServerOptions& options, Terminal& terminal) {
  auto server = load(options, terminal);
  if (server) (*server)->run_host_order();
  return server;
}

void Server::run_host_order() {
  // Goes through execute, so the start is a console line like any other and busy_with can name it.
  if (!options_.manual_host) execute("host start");
}

Server::Server(const ServerOptions& options, Terminal& terminal, fakes::Game game, fakes::PluginModule plugin)
    : options_(options),
      terminal_(terminal),
      game_(game),
      plugin_(std::move(plugin)),
      host_(plugin_.exports(), fakes::HostLog::log_message(),
            options.no_create_object ? nullptr : fakes::Console::create_object()),
      console_(fakes::Console::instance()) {
  // The host has made no call yet, so these are the game's bytes before any hook. Only the bytes
  // of the view count here: its installed flag compares with the very entry being filled.
  for (std::size_t id = 0; id < hook_targets.size(); ++id) {
    original_bytes_[id] = hook(static_cast<HookId>(id)).bytes;
  }
  console_.set_output([this](std::string_view line) { terminal_.line(line); });
  // The engine applies a variable's new value in its frame, so the plugin's
  // reads of it inside the user-command hook never race the change.
  console_.set_variable_runner(
      [this](const std::function<void()>& change) { on_game_thread(change, "the variable's new value"); });
  // The server shows each record as it comes and keeps none: what a
  // scenario waits for, it keeps itself.
  velloc::testing::CapturedLog::keep_latest(0);
  velloc::testing::CapturedLog::set_observer([this](const fakes::LogLine& line) { observe(line); });
  fakes::HostLog::set_delay(std::chrono::milliseconds(options.log_delay_ms));
  // The commands and the variable runner use loop_, so it must exist before a console line runs.
  loop_ = std::make_unique<GameLoop>(game_, options.tick_rate);
  add_commands();
  // Started last, because the thread reads the host, the terminal and the options straight away.
  watcher_ = std::thread([this] { watch_server_hook(); });
}

// The order matters: the flag and the notification let the watcher leave its wait, the join ends
// its writing to the terminal, then the game loop goes, and the terminal closes last. The lock
// must be released before the join, since the watcher needs it to see the flag.
void Server::stop(std::chrono::milliseconds drain_limit) {
  {
    std::lock_guard lock(mutex_);
    // Kept apart from quit_, which request_quit may have set long before; testing quit_ here would
    // skip the shutdown.
    if (stopping_) return;
    stopping_ = true;
    quit_ = true;
  }
  changed_.notify_all();
  watcher_.join();
  // loop_ is null from here on, and the tick and status commands dereference it, so no console
  // line may run after this.
  loop_.reset();
  terminal_.close(drain_limit);
}

bool Server::quit_requested() const {
  std::lock_guard lock(mutex_);
  return quit_;
}

// Only raises the flag and wakes the waits, so a console command can call it; joining the watcher
// is left to stop().
void Server::request_quit() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
}

// The line is noted for busy_with while it runs. mutex_ is not held during the console's call,
// because commands and the log records they cause take it themselves.
void Server::execute(std::string_view line) {
  {
    std::lock_guard lock(mutex_);
    running_line_ = std::string(line);
  }
  console_.execute(line);
  std::lock_guard lock(mutex_);
  running_line_.reset();
}

std::optional<std::string> Server::busy_with() const {
  // Asked first, since a host call made by a console line says more exactly what is being waited
  // for than the line does.
  if (auto call = host_.call_in_progress()) return fmt::format("the host's call {}", *call);
  std::lock_guard lock(mutex_);
  if (running_line_) return fmt::format("the console line \"{}\"", *running_line_);
  return std::nullopt;
}

// Takes no lock and reads the target's first eight bytes afresh on each call, so it can be called
// from the watcher, the console and a listener alike.
HookView Server::hook(HookId id) const {
  const auto index = static_cast<std::size_t>(id);
  const HookTarget& target = hook_targets[index];
  const std::uintptr_t base = id == HookId::Connect ? game_.engine_base() : game_.server_base();
  const std::uintptr_t address = target_address(game_, index);
  // The plugin patches the target with one atomic store while this runs;
  // the targets are 16-byte aligned.
  const std::uint64_t word = __atomic_load_n(reinterpret_cast<const std::uint64_t*>(address), __ATOMIC_ACQUIRE);
  // The offset is worked out from the real address, so for a moved build it is the place in the
  // loaded module and not the table's number.
  HookView view{target.name, target.module, address - base, {}, false};
  std::memcpy(view.bytes.data(), &word, sizeof word);
  // Nothing but the plugin's hook writes there once the server runs.
  view.installed = view.bytes != original_bytes_[index];
  return view;
}

// An empty function turns the listener off for records that observe takes up afterwards.
void Server::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

// True means the work has run. After a timeout the posted work is not taken back and may still run
// once the tick ends, so it must own what it uses and not refer to the caller's locals.
bool Server::on_game_thread(std::function<void()> work, std::string_view what) {
  if (loop_->post(std::move(work))->wait_for(game_thread_timeout)) return true;
  terminal_.note(fmt::format("the game thread has not run {} within 10 s: it is stuck in a tick", what));
  return false;
}

// Runs on the thread that logs. After a quit the terminal gets no more records, but the times are
// still noted and the listener is still called.
void Server::observe(const fakes::LogLine& line) {
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    if (!quit_) terminal_.log(line);
    // What the plugin's log tells of its progress: the engine loader fills
    // its entries right after the connect hook's callback returns, the
    // server loader fills its entries before it calls the hook's callback.
    if (line.module_path == "corvane::bots::detour") {
      // The match is on the whole message, so these texts must stay equal to the plugin's own.
      // Each time is the record's timestamp, and a repeated message overwrites it.
      if (line.message == "hooked SomeSubFunc_Connect") engine_part_filled_ = line.timestamp;
      if (line.message == "hooking server functions") server_part_filled_ = line.timestamp;
      if (line.message == "hooked SomeRunUsercmdFunc") usercmd_hooked_ = line.timestamp;
    }
    listener = listener_;
  }
  // Called on a copy and without the lock: a listener may wait for a tick or call back into the
  // server, and other threads' records must not be held up meanwhile.
  if (listener) listener(line);
}

// While the plugin's server loader sleeps, the server shows how long it
// has left, from the time of the first server notification until the
// user-command function's first bytes show the hook's jump.
void Server::watch_server_hook() {
  // A line redrawn in place needs a real terminal and no prompt in use. Otherwise a plain run gets
  // one note a second, and an interactive one only the first and last notes.
  const bool live = terminal_.is_terminal() && !options_.interactive;
  bool started = false;
  bool finished = false;
  std::optional<std::uint64_t> last_second;
  std::unique_lock lock(mutex_);
  while (!quit_) {
    // The wait gives up the lock while it sleeps. It looks again every 100 ms because the hook's
    // bytes change without a notification; a quit wakes it early.
    changed_.wait_for(lock, std::chrono::milliseconds(100));
    // Once finished the thread only idles until the quit, and stop() then joins it.
    if (quit_ || finished) continue;
    const auto reported = host_.first_report(static_cast<std::int32_t>(velloc::PluginLoadDLL::Server));
    if (!reported) continue;
    // Copied while the lock is still held, since observe writes it from the logging thread.
    const std::optional<std::uint64_t> hooked_at = usercmd_hooked_;
    // The countdown functions below take mutex_ themselves and would deadlock if it were still
    // held.
    lock.unlock();
    const std::uint64_t now = fakes::Host::now_ms();
    // Clamped at 0 in case the report carries a later time than the one just read.
    const std::uint64_t elapsed = now > *reported ? now - *reported : 0;
    const bool installed = hook(HookId::Usercmd).installed;
    // The opening note is left out when the hook is already in place the first time the thread
    // looks.
    if (!started && !installed) {
      countdown_note(options_.interactive ? "the plugin hooks SomeRunUsercmdFunc 10 s after the server notification; "
                                            "until then bot_spawn waits (status shows the time left)"
                                          : "the plugin hooks SomeRunUsercmdFunc 10 s after the server notification; "
                                            "until then bot_spawn waits");
    }
    started = true;
    if (installed) {
      countdown_status({});
      // The plugin's own record gives the exact moment, while elapsed can lag by a polling
      // interval. With the report at 1000 and the record at 11020 this is 10020, shown as "10.0
      // s". The bytes can change before the record has come, and elapsed then stands in.
      const std::uint64_t at = hooked_at && *hooked_at >= *reported ? *hooked_at - *reported : elapsed;
      countdown_note(
          fmt::format("SomeRunUsercmdFunc now opens with the plugin's jump ({}), {} after the server "
                      "notification",
                      hex_bytes(std::span(hook(HookId::Usercmd).bytes.data(), 5)), seconds_text(at)));
      finished = true;
    } else if (elapsed > server_hook_delay_ms + server_hook_grace_ms) {
      countdown_status({});
      countdown_note(fmt::format("SomeRunUsercmdFunc is still not hooked {} after the server notification",
                                 seconds_text(elapsed)));
      finished = true;
    }
    if (finished) {
      {
        // Set after the closing note has been written, so `wait server` returns only when that
        // note is out. The notification saves it a polling interval.
        std::lock_guard done(mutex_);
        server_hook_watched_ = true;
      }
      changed_.notify_all();
    } else if (live) {
      // Stays at 0 during the grace period, where the bar is full and the text reads "0.0 s left".
      const std::uint64_t left = elapsed < server_hook_delay_ms ? server_hook_delay_ms - elapsed : 0;
      countdown_status(fmt::format("waiting for the server hook [{}] {} left",
                                   progress_bar(elapsed, server_hook_delay_ms), seconds_text(left)));
    } else if (!options_.interactive) {
      const std::uint64_t second = elapsed / 1000;
      // The loop comes by about ten times a second, and this lets through one note for each
      // second, from "10 s left" at second 0 to "0 s left" at second 10. last_second starts empty,
      // so second 0 counts as new.
      if (second != last_second && second <= server_hook_delay_ms / 1000) {
        countdown_note(fmt::format("waiting for the server hook: {} s left", server_hook_delay_ms / 1000 - second));
        last_second = second;
      }
    }
    // The loop's test of quit_ and the next wait both need the lock held.
    lock.lock();
  }
}

// Flag and output are handled under one lock, so no countdown text appears once the quit flag is
// set.
void Server::countdown_note(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!quit_) terminal_.note(text);
}

void Server::countdown_status(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (!quit_) terminal_.status(text);
}

// With a condition that is never met, only the deadline or a quit ends the wait.
void Server::sleep_until_ms(std::uint64_t deadline) {
  wait_until([] { return false; }, deadline);
}

// True only when done() held; a passed deadline and a quit both give false. done() is asked before
// the clock, so a condition already met wins over a deadline already past. It is called without
// the lock, because wait_command's condition takes it.
bool Server::wait_until(const std::function<bool()>& done, std::uint64_t deadline) {
  while (true) {
    if (done()) return true;
    const std::uint64_t now = fakes::Host::now_ms();
    if (now >= deadline) return false;
    std::unique_lock lock(mutex_);
    if (quit_) return false;
    // At most 50 ms at a time, since the condition may come true without a notification. The
    // deadline has been checked above, so the difference is above zero.
    changed_.wait_for(lock, std::chrono::milliseconds(std::min<std::uint64_t>(50, deadline - now)));
    if (quit_) return false;
  }
}

void Server::add_commands() {
  const auto print = [this](std::string_view line) { terminal_.line(line); };

  console_.add_host_command(
      "connect", "connect NAME [TEAM]: a human player joins (team 2 when not given)",
      [this, print](const std::vector<std::string>& args) {
        if (args.empty()) return print("usage: connect NAME [TEAM]");
        // A missing team gives 2, while one that does not parse leaves this empty and is reported.
        const auto team = args.size() > 1 ? parse<std::int32_t>(args[1]) : std::int32_t{2};
        if (!team) return print(fmt::format("not a team number: {}", args[1]));
        // Shared with the posted work, which may run after this command has timed out and
        // returned. The inner optional stays empty when the game has no slot to give.
        auto slot = std::make_shared<std::optional<std::size_t>>();
        const std::string name = args[0];
        if (!on_game_thread([this, slot, name, team] { *slot = game_.connect_human(name, *team); }, "the connection")) {
          return;
        }
        print(*slot ? fmt::format("{} connected in slot {}", name, **slot) : std::string("the server is full"));
      });
  console_.add_host_command("disconnect", "disconnect SLOT: frees a client slot",
                            [this, print](const std::vector<std::string>& args) {
                              // Empty both for a missing argument and for one that is no number,
                              // so a single test covers both and the range.
                              const auto slot = args.empty() ? std::nullopt : parse<std::size_t>(args[0]);
                              if (!slot || *slot >= fakes::Game::slot_count)
                                return print("usage: disconnect SLOT (0 to 31)");
                              if (!on_game_thread([this, slot] { game_.disconnect(*slot); }, "the disconnection"))
                                return;
                              print(fmt::format("slot {} is free", *slot));
                            });
  console_.add_host_command("tick", "tick [N]: the game loop runs N more ticks now (1 when not given)",
                            [this, print](const std::vector<std::string>& args) {
                              const auto count = args.empty() ? std::uint32_t{1} : parse<std::uint32_t>(args[0]);
                              // The upper bound keeps one command within what the game thread can
                              // run before the timeout.
                              if (!count || *count == 0 || *count > max_ticks || args.size() > 1) {
                                return print(fmt::format("usage: tick [N], N from 1 to {}", max_ticks));
                              }
                              if (!loop_->post_ticks(*count)->wait_for(game_thread_timeout)) {
                                return print(fmt::format("the game loop has not run {} tick(s) within 10 s", *count));
                              }
                              // The total is the number of user-command calls the game has
                              // counted, not the loop's own tick count.
                              print(fmt::format("ran {} tick(s); {} in all", *count, game_.usercmd_calls()));
                            });
  console_.add_host_command("slots",
                            "the 32 client slots: name, team, both clan tags, sign-on state, bot flag and the null "
                            "commands the game ran for the slot's player",
                            [this, print](const std::vector<std::string>&) {
                              std::string table = game_.slot_table();
                              // The table's last newline is dropped because it is printed as one
                              // line.
                              if (table.ends_with('\n')) table.pop_back();
                              print(table);
                            });
  console_.add_host_command("status", "which hooks are installed, which entry parts the plugin filled, the game loop",
                            [this](const std::vector<std::string>&) { print_status(); });
  console_.add_host_command(
      "wait",
      "wait MS [after server|engine|client]: pauses the console (the game goes on); wait server: until the "
      "plugin's user-command hook is in place",
      [this](const std::vector<std::string>& args) { wait_command(args); });
  console_.add_host_command(
      "host",
      "host start|init|sqvm-tables|engine [no-data]|client|server|module KIND|sqvm-created CONTEXT|"
      "sqvm-destroyed CONTEXT: the host's calls of the plugin",
      [this](const std::vector<std::string>& args) { host_command(args); });
  console_.add_host_command("quit", "stops the server", [this](const std::vector<std::string>&) { request_quit(); });
}

// Each form is accepted only with its exact number of arguments; everything else falls through to
// the usage text without a call to the plugin.
void Server::host_command(const std::vector<std::string>& args) {
  const auto usage = [this] {
    terminal_.line(
        "usage: host start|init|sqvm-tables|engine [no-data]|client|server|module KIND|"
        "sqvm-created CONTEXT|sqvm-destroyed CONTEXT (CONTEXT: server, client, ui or a number)");
  };
  if (args.empty()) return usage();
  const std::string& what = args[0];
  // The note is written before the call, so records the plugin logs during the call appear beneath
  // it. Only the engine's call can carry the table of engine functions; the others pass null.
  const auto module_loaded = [this](std::int32_t kind, bool with_data) {
    terminal_.note(fmt::format("host: PLUGIN_INFORM_DLL_LOAD, {} module ({}){}", module_kind_text(kind), kind,
                               with_data   ? ", with the engine data"
                               : kind == 0 ? ", without engine data"
                                           : ""));
    host_.module_loaded(kind, with_data ? &console_.engine_functions() : nullptr);
  };
  const auto vm = [this](bool created, std::int32_t context) {
    terminal_.note(fmt::format("host: PLUGIN_INFORM_SQVM_{} ({})", created ? "CREATED" : "DESTROYED", context));
    created ? host_.script_vm_created(context) : host_.script_vm_destroyed(context);
  };
  // The host's usual order: init, the script-VM tables, the engine, client and server modules,
  // then the three script contexts. The first two run as console lines of their own, the rest
  // directly.
  if (what == "start" && args.size() == 1) {
    execute("host init");
    execute("host sqvm-tables");
    module_loaded(0, true);
    module_loaded(1, false);
    module_loaded(2, false);
    for (const std::int32_t context : {0, 1, 2}) vm(true, context);
  } else if (what == "init" && args.size() == 1) {
    terminal_.note(options_.no_create_object ? "host: PLUGIN_INIT, lending no create_object function"
                                             : "host: PLUGIN_INIT");
    host_.init();
  } else if (what == "sqvm-tables" && args.size() == 1) {
    terminal_.note("host: PLUGIN_INIT_SQVM_CLIENT and PLUGIN_INIT_SQVM_SERVER, with the script-VM tables");
    host_.hand_over_script_tables();
  } else if (what == "engine" && (args.size() == 1 || (args.size() == 2 && args[1] == "no-data"))) {
    // Without a second argument the engine data goes along; "no-data" leaves it out.
    module_loaded(0, args.size() == 1);
  } else if ((what == "client" || what == "server") && args.size() == 1) {
    module_loaded(what == "client" ? 1 : 2, false);
  } else if (what == "module" && args.size() == 2 && parse<std::int32_t>(args[1])) {
    // Any kind that parses is sent, also one without a name. "module 0" does the same as "engine
    // no-data".
    module_loaded(*parse<std::int32_t>(args[1]), false);
  } else if ((what == "sqvm-created" || what == "sqvm-destroyed") && args.size() == 2 && script_context(args[1])) {
    vm(what == "sqvm-created", *script_context(args[1]));
  } else {
    usage();
  }
}

void Server::wait_command(const std::vector<std::string>& args) {
  const auto usage = [this] { terminal_.line("usage: wait MS [after server|engine|client] | wait server"); };
  if (args.size() == 1 && args[0] == "server") {
    // Without a report there is no time to count from, and the watcher would not have started its
    // countdown.
    const auto reported = host_.first_report(static_cast<std::int32_t>(velloc::PluginLoadDLL::Server));
    if (!reported) return terminal_.line("wait: the host has not reported the server module");
    // Until the countdown has said how it ended, so its line comes first.
    wait_until(
        [this] {
          std::lock_guard lock(mutex_);
          return server_hook_watched_;
        },
        *reported + server_hook_delay_ms + server_hook_grace_ms + 1000);
    // The wait's limit is 10 + 5 + 1 = 16 s after the first report. The watcher gives up after 15
    // s, and the extra second leaves room for its closing note.
    return;
  }
  const auto milliseconds = args.empty() ? std::nullopt : parse<std::uint64_t>(args[0]);
  // Either MS alone or exactly three words with "after" in the middle. The missing-number test
  // comes first, so the dereference below is always of a real value.
  if (!milliseconds || (args.size() != 1 && args.size() != 3) || (args.size() == 3 && args[1] != "after")) {
    return usage();
  }
  if (*milliseconds > max_wait_ms) {
    return terminal_.line(fmt::format("wait: MS is at most {} (a day)", max_wait_ms));
  }
  std::uint64_t from = fakes::Host::now_ms();
  if (args.size() == 3) {
    std::optional<std::uint64_t> reported;
    for (const std::int32_t k : {0, 1, 2}) {
      // Finds the kind by its name. A word that names no module leaves reported empty and gets the
      // same answer as a module not yet reported.
      if (module_kind_text(k) == args[2]) reported = host_.last_report(k);
    }
    if (!reported) return terminal_.line(fmt::format("wait: the host has not reported the {} module", args[2]));
    from = *reported;
  }
  // Counted from the latest report when one is named, so the pause can already be over: a report
  // at 2000 and 3000 ms give 5000, and at 6000 this returns at once.
  sleep_until_ms(from + *milliseconds);
}

// Gathers all lines first and prints them at the end, so the lock is held only while the two times
// are copied.
void Server::print_status() {
  std::vector<std::string> lines;
  const auto at = [](std::optional<std::uint64_t> time) {
    return time ? fakes::HostLog::time_text(*time) : std::string("not yet");
  };
  lines.push_back(fmt::format("plugin   {} (handle {})", options_.plugin.generic_string(), host_.plugin_handle()));
  lines.push_back(fmt::format("host     module reports: engine {}, client {}, server {}", at(host_.last_report(0)),
                              at(host_.last_report(1)), at(host_.last_report(2))));
  for (const HookId id : {HookId::Connect, HookId::Usercmd}) {
    const HookView view = hook(id);
    lines.push_back(fmt::format(
        "{} {:<20} {}+{:#x}  {}: {}", id == HookId::Connect ? "hooks   " : "        ", view.name, view.module,
        view.offset, view.installed ? "installed, the hook's jump in place" : "not installed, the game's code",
        hex_bytes(view.bytes)));
  }
  std::optional<std::uint64_t> engine_part, server_part;
  {
    std::lock_guard lock(mutex_);
    engine_part = engine_part_filled_;
    server_part = server_part_filled_;
  }
  lines.push_back(fmt::format("entries  engine part (server, game_clients, create_fake_client, client_array): {}",
                              engine_part ? "filled at " + at(engine_part) : std::string("empty")));
  std::string server_state = server_part ? "filled at " + at(server_part) : std::string("empty");
  const auto reported = host_.first_report(2);
  if (!server_part && reported) {
    // The clock is limited from below by the report's time, so the difference cannot wrap. It
    // counts from the first report, as the watcher does.
    const std::uint64_t elapsed = fakes::Host::now_ms() - std::min(fakes::Host::now_ms(), *reported);
    // Past the 10 s only "empty" is shown, without a time left. At 3400 ms elapsed the text says
    // 6.6 s left.
    if (elapsed < server_hook_delay_ms) {
      server_state += fmt::format(", due 10 s after the server notification ({} left)",
                                  seconds_text(server_hook_delay_ms - elapsed));
    }
  }
  lines.push_back(fmt::format("         server part (client_fully_connected, run_null_command, player_by_index): {}",
                              server_state));
  lines.push_back(
      "         (as the plugin's log shows them: the engine part is filled right after "
      "\"hooked SomeSubFunc_Connect\", the server part right before \"hooking server functions\")");
  // Reading the longest tick also takes it, so each status reports on the time since the one
  // before.
  lines.push_back(fmt::format(
      "game     {} ticks/s, {} ticks; the user-command function ran {} times, the connect "
      "function {} times; {} null commands for no player; {} script registrations; the longest "
      "tick since the last status took {} us",
      loop_->tick_rate(), loop_->ticks(), game_.usercmd_calls(), game_.connect_calls(), game_.stray_null_commands(),
      fakes::Host::script_registrations(), loop_->take_longest_tick().count()));
  for (const std::string& line : lines) terminal_.line(line);
}

}  // namespace sim
