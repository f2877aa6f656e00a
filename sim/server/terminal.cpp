#include "terminal.h"

#include <cstdio>

#include <fmt/format.h>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace sim {
namespace {

bool stdout_is_terminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stdout)) != 0;
#else
  return isatty(fileno(stdout)) != 0;
#endif
}

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view bold = "\x1b[1m";
constexpr std::string_view clear_line = "\r\x1b[2K";

std::string_view level_colour(std::int32_t level) {
  switch (level) {
    case 4: return "\x1b[1;31m";  // error: bold red
    case 3: return "\x1b[1;33m";  // warn: bold yellow
    case 2: return "\x1b[32m";    // info: green
    default: return "\x1b[2m";    // debug, trace, unknown: dim
  }
}

}  // namespace

Terminal::Terminal() : terminal_(stdout_is_terminal()) {}

std::string Terminal::plain(const LogLine& line) {
  return fmt::format("{} {:<5} {}  {}", HostLog::time_text(line.timestamp), HostLog::level_text(line.level),
                     line.module_path, line.message);
}

void Terminal::log(const LogLine& line) {
  if (!terminal_) return this->line(plain(line));
  this->line(fmt::format("{}{}{} {}{:<5}{} {}{}{}  {}", dim, HostLog::time_text(line.timestamp), reset,
                         level_colour(line.level), HostLog::level_text(line.level), reset, bold, line.module_path,
                         reset, line.message));
}

void Terminal::line(std::string_view text) {
  std::lock_guard lock(mutex_);
  write_locked(fmt::format("{}\n", text));
}

void Terminal::note(std::string_view text) {
  if (!terminal_) return line(fmt::format("-- {}", text));
  line(fmt::format("\x1b[36m-- {}{}", text, reset));
}

void Terminal::echo(std::string_view text) {
  if (!terminal_) return line(fmt::format("] {}", text));
  line(fmt::format("{}] {}{}", bold, text, reset));
}

void Terminal::heading(std::string_view text) {
  if (!terminal_) return line(fmt::format("\n== {}", text));
  line(fmt::format("\n\x1b[1;35m== {}{}", text, reset));
}

void Terminal::status(std::string_view text) {
  if (!terminal_) return;
  std::lock_guard lock(mutex_);
  std::fwrite(clear_line.data(), 1, clear_line.size(), stdout);
  status_ = text.empty() ? std::string() : fmt::format("\x1b[36m{}{}", text, reset);
  write_locked({});
}

void Terminal::prompt() {
  std::lock_guard lock(mutex_);
  std::fwrite("] ", 1, 2, stdout);
  std::fflush(stdout);
}

// The status line, when there is one, stays below everything written.
void Terminal::write_locked(std::string_view text) {
  if (!status_.empty()) std::fwrite(clear_line.data(), 1, clear_line.size(), stdout);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!status_.empty()) std::fwrite(status_.data(), 1, status_.size(), stdout);
  std::fflush(stdout);
}

}  // namespace sim
