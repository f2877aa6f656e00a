// corvane-sim, the simulated dedicated server: plays the host (the mod
// loader) for the real plugin binary and the game for the plugin, prints
// the host log live and reads console lines from the terminal or a script.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "console_input.h"
#include "game_build.h"
#include "server.h"

namespace {

bool stdin_is_terminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stdin)) != 0;
#else
  return isatty(fileno(stdin)) != 0;
#endif
}

constexpr std::string_view usage =
    "usage: corvane-sim [--console | --script FILE] [--seconds N] [server options]\n"
    "  --console            read console lines from standard input (the default; a prompt on a terminal)\n"
    "  --script FILE        run the console lines of FILE, one per line, then stop; lines that start\n"
    "                       with # are shown as headings\n"
    "  --seconds N          stop after N seconds at the latest (1 to 604800); a host call that has not\n"
    "                       returned by then is named, and the server exits with status 3\n"
    "  --help               this text\n";

constexpr std::uint64_t max_seconds = 604'800;  // a week
// After the deadline, how long the console thread has to finish its line.
constexpr auto quit_grace = std::chrono::seconds(2);
constexpr int exit_still_busy = 3;

struct Options {
  sim::ServerOptions server;
  std::optional<std::string> script;
  std::optional<std::uint64_t> seconds;
  bool help = false;
};

std::optional<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  for (std::size_t i = 0; i < args.size();) {
    if (args[i] == "--help") {
      options.help = true;
      return options;
    }
    const auto taken = sim::take_server_option(args, i, options.server);
    if (!taken) {
      std::fprintf(stderr, "corvane-sim: %s\n", taken.error().c_str());
      return std::nullopt;
    }
    if (*taken) continue;
    const std::string& name = args[i];
    if (name == "--console") {
      options.script.reset();
    } else if (name == "--script" && i + 1 < args.size()) {
      options.script = args[++i];
    } else if (name == "--seconds" && i + 1 < args.size()) {
      options.seconds = sim::parse<std::uint64_t>(args[++i]);
      if (!options.seconds || *options.seconds == 0 || *options.seconds > max_seconds) {
        std::fprintf(stderr, "corvane-sim: --seconds needs a number from 1 to %llu\n",
                     static_cast<unsigned long long>(max_seconds));
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    ++i;
  }
  return options;
}

void strip_carriage_return(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options || options->help) {
    std::FILE* out = options ? stdout : stderr;
    std::fprintf(out, "%.*s%.*s", static_cast<int>(usage.size()), usage.data(),
                 static_cast<int>(sim::server_options_help().size()), sim::server_options_help().data());
    return options ? 0 : 2;
  }

  if (const auto status = sim::run_elsewhere_for_game_build(options->server.game_build, "corvane-sim", argc, argv))
    return *status;

  std::ifstream script;
  if (options->script) {
    script.open(*options->script);
    if (!script) {
      std::fprintf(stderr, "corvane-sim: cannot read the script %s\n", options->script->c_str());
      return 1;
    }
  }
  const bool interactive = !options->script && stdin_is_terminal();

  // Never destroyed, as the server that prints to it.
  sim::Terminal& terminal = *new sim::Terminal;
  sim::ServerOptions server_options = options->server;
  server_options.interactive = interactive;
  const auto started = sim::Server::start(server_options, terminal);
  if (!started) {
    std::fprintf(stderr, "corvane-sim: %s\n", started.error().c_str());
    return 1;
  }
  sim::Server& server = **started;

  // --seconds ends the session wherever it is, even inside a `wait`; a
  // call into the plugin that does not return ends the process.
  std::mutex timer_mutex;
  std::condition_variable timer_changed;
  bool session_over = false;
  bool timed_out = false;
  std::thread timer;
  if (options->seconds) {
    timer = std::thread([&] {
      std::unique_lock lock(timer_mutex);
      const auto over = [&] { return session_over; };
      if (timer_changed.wait_for(lock, std::chrono::seconds(*options->seconds), over)) return;
      timed_out = true;
      server.request_quit();
      if (timer_changed.wait_for(lock, quit_grace, over)) return;
      const auto busy = server.busy_with();
      terminal.note(fmt::format("stopped after {} s: {}", *options->seconds,
                                busy ? *busy + " has not returned" : std::string("the server has not stopped")));
      terminal.flush();
      std::_Exit(exit_still_busy);
    });
  }

  if (options->script) {
    std::string line;
    while (!server.quit_requested() && std::getline(script, line)) {
      strip_carriage_return(line);
      if (line.starts_with('#')) {
        terminal.heading(std::string_view(line).substr(line.starts_with("# ") ? 2 : 1));
      } else if (!line.empty()) {
        terminal.echo(line);
        server.execute(line);
      }
    }
  } else {
    if (interactive) {
      terminal.note(
          "corvane-sim console: help lists every command and variable, status shows the plugin's "
          "progress, quit stops the server");
    }
    std::optional<sim::ConsoleInput> input = sim::ConsoleInput::start_standard_input();
    if (!input) {
      terminal.note("cannot start the thread that reads standard input");
      server.request_quit();
    }
    std::string line;
    if (interactive) terminal.prompt();
    while (input && !server.quit_requested()) {
      const auto result = input->next(line, std::chrono::milliseconds(100));
      if (result == sim::ConsoleInput::Result::End) break;
      if (result == sim::ConsoleInput::Result::Timeout) continue;
      if (result == sim::ConsoleInput::Result::TooLong) {
        terminal.note(
            fmt::format("a console line longer than {} bytes was not run", sim::ConsoleInput::max_line_bytes));
      } else {
        strip_carriage_return(line);
        if (!interactive) terminal.echo(line);
        server.execute(line);
      }
      if (interactive && !server.quit_requested()) terminal.prompt();
    }
  }

  server.stop();
  {
    std::lock_guard lock(timer_mutex);
    session_over = true;
  }
  timer_changed.notify_all();
  if (timer.joinable()) timer.join();
  if (timed_out) terminal.note(fmt::format("stopped after {} s", *options->seconds));
  return 0;
}
