// corvane-sim, the simulated dedicated server: plays the host (the mod
// loader) for the real plugin binary and the game for the plugin, prints
// the host log live and reads console lines from the terminal or a script.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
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
#include "session_end.h"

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

// The upper limit keeps --seconds within a range the usage text can state.
constexpr std::uint64_t max_seconds = 604'800;  // a week

struct Options {
  sim::ServerOptions server;
  std::optional<std::string> script;
  std::optional<std::uint64_t> seconds;
  bool help = false;
};

// Reads the options from left to right, trying the server's own options first. Nothing means the
// command line cannot be used, and main then prints the usage on stderr. --help wins as soon as it
// is reached, so what follows it is not looked at.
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
    // take_server_option has already moved i past what it took, so the loop must not step again
    // here.
    if (*taken) continue;
    const std::string& name = args[i];
    if (name == "--console") {
      // The later of --console and --script decides: "--script a --console" reads standard input.
      options.script.reset();
    } else if (name == "--script" && i + 1 < args.size()) {
      // The condition above makes sure a word follows, so a trailing --script without its file
      // falls through to the usage text.
      options.script = args[++i];
    } else if (name == "--seconds" && i + 1 < args.size()) {
      options.seconds = sim::parse<std::uint64_t>(args[++i]);
      // A malformed number is refused along with 0 and anything above a week, so seconds is either
      // unset or from 1 to 604800.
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

// getline splits at the line feed alone, so a file with Windows line ends leaves a carriage return
// that would become part of the last word.
void strip_carriage_return(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

// Gives the exit status too: 0 with the text on stdout when --help asked for it, 2 with the text
// on stderr after a bad command line.
int print_usage(bool asked) {
  std::FILE* out = asked ? stdout : stderr;
  // The precision arguments carry the lengths, since a string_view need not end in a null
  // character.
  std::fprintf(out, "%.*s%.*s", static_cast<int>(usage.size()), usage.data(),
               static_cast<int>(sim::server_options_help().size()), sim::server_options_help().data());
  return asked ? 0 : 2;
}

enum class Source { Script, Terminal, Pipe };

// The console lines of `input` until its end or `quit`: a script's (whose
// lines that start with # are headings) or standard input's, typed at a
// terminal (a prompt and no echo) or piped in. A line over the reader's
// limit is not run, wherever it comes from.
void run_lines(sim::ConsoleInput& input, Source source, sim::Server& server) {
  sim::Terminal& terminal = server.terminal();
  const bool interactive = source == Source::Terminal;
  std::string line;
  if (interactive) terminal.prompt();
  while (!server.quit_requested()) {
    const auto result = input.next(line, std::chrono::milliseconds(100));
    if (result == sim::ConsoleInput::Result::End) break;
    if (result == sim::ConsoleInput::Result::Timeout) continue;
    if (result == sim::ConsoleInput::Result::TooLong) {
      terminal.note(fmt::format("a console line longer than {} bytes was not run", sim::ConsoleInput::max_line_bytes));
    } else {
      strip_carriage_return(line);
      if (source == Source::Script && line.starts_with('#')) {
        terminal.heading(std::string_view(line).substr(line.starts_with("# ") ? 2 : 1));
      } else if (source != Source::Script || !line.empty()) {
        if (!interactive) terminal.echo(line);
        server.execute(line);
      }
    }
    if (interactive && !server.quit_requested()) terminal.prompt();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options || options->help) return print_usage(options.has_value());

  if (const auto status = sim::run_elsewhere_for_game_build(options->server.game_build, "corvane-sim", argc, argv))
    return *status;

  std::shared_ptr<std::filebuf> script;
  if (options->script) {
    script = std::make_shared<std::filebuf>();
    if (script->open(*options->script, std::ios::in | std::ios::binary) == nullptr) {
      std::fprintf(stderr, "corvane-sim: cannot read the script %s\n", options->script->c_str());
      return 1;
    }
  }
  const Source source = script ? Source::Script : stdin_is_terminal() ? Source::Terminal : Source::Pipe;
  const bool interactive = source == Source::Terminal;

  // --seconds, a signal or a reader that has gone ends the session wherever
  // it is, even inside the host's first calls or a `wait`.
  sim::SessionEnd& end = sim::SessionEnd::arm(options->seconds);
  // Never destroyed, as the server that prints to it.
  sim::Terminal& terminal = *new sim::Terminal;
  terminal.on_output_lost([&end] { end.output_lost(); });
  sim::ServerOptions server_options = options->server;
  server_options.interactive = interactive;
  const auto loaded = sim::Server::load(server_options, terminal);
  if (!loaded) {
    std::fprintf(stderr, "corvane-sim: %s\n", loaded.error().c_str());
    return 1;
  }
  sim::Server& server = **loaded;
  end.watch(server);
  server.run_host_order();

  if (interactive) {
    terminal.note(
        "corvane-sim console: help lists every command and variable, status shows the plugin's "
        "progress, quit stops the server");
  }
  std::optional<sim::ConsoleInput> input =
      script ? sim::ConsoleInput::start(script) : sim::ConsoleInput::start_standard_input();
  if (input) {
    run_lines(*input, source, server);
  } else {
    terminal.note("cannot start the thread that reads the console lines");
  }

  server.stop();
  const int status = end.finish();
  terminal.flush(sim::SessionEnd::short_drain);
  return status;
}
