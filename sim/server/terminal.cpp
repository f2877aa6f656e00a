#include "terminal.h"

#include <cstdio>

#include <fmt/format.h>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace sim {
namespace {

using Style = Terminal::Style;

Style level_style(std::int32_t level) {
  switch (level) {
    case 4: return Style::Red;
    case 3: return Style::Yellow;
    case 2: return Style::Green;
    default: return Style::Dim;
  }
}

}  // namespace

// Colours are escape sequences on a POSIX terminal, console text attributes
// on Windows, whose console (Wine's too) may show escape sequences as text.
#if defined(_WIN32)
namespace {

struct Console {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  WORD plain = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  bool usable = false;

  Console() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    usable = _isatty(_fileno(stdout)) != 0 && GetConsoleScreenBufferInfo(output, &info) != 0;
    if (usable) plain = info.wAttributes;
  }
};

Console& console() {
  static Console instance;
  return instance;
}

WORD attributes(Style style) {
  constexpr WORD white = FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_BLUE;
  switch (style) {
    case Style::Dim: return FOREGROUND_INTENSITY;
    case Style::Bold: return white | FOREGROUND_INTENSITY;
    case Style::Red: return FOREGROUND_RED | FOREGROUND_INTENSITY;
    case Style::Yellow: return FOREGROUND_RED | FOREGROUND_GREEN | FOREGROUND_INTENSITY;
    case Style::Green: return FOREGROUND_GREEN;
    case Style::Cyan: return FOREGROUND_GREEN | FOREGROUND_BLUE;
    case Style::Magenta: return FOREGROUND_RED | FOREGROUND_BLUE | FOREGROUND_INTENSITY;
    case Style::Plain: break;
  }
  return console().plain;
}

}  // namespace
#endif

Terminal::Terminal() {
#if defined(_WIN32)
  terminal_ = console().usable;
#else
  terminal_ = isatty(fileno(stdout)) != 0;
#endif
}

std::size_t Terminal::width() const {
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(console().output, &info) != 0 && info.srWindow.Right > info.srWindow.Left) {
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
#else
  winsize size{};
  if (ioctl(fileno(stdout), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
  return 80;
}

void Terminal::put(Style style, std::string_view text) {
  if (text.empty()) return;
  if (!terminal_ || style == Style::Plain) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return;
  }
#if defined(_WIN32)
  std::fflush(stdout);
  SetConsoleTextAttribute(console().output, attributes(style));
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  SetConsoleTextAttribute(console().output, console().plain);
#else
  static constexpr std::string_view codes[] = {"0", "2", "1", "1;31", "1;33", "32", "36", "1;35"};
  const std::string styled = fmt::format("\x1b[{}m{}\x1b[0m", codes[static_cast<int>(style)], text);
  std::fwrite(styled.data(), 1, styled.size(), stdout);
#endif
}

// Back to the start of the status line, with nothing on it.
void Terminal::clear_status_locked() {
  if (status_.empty()) return;
  const std::string blank = "\r" + std::string(status_.size(), ' ') + "\r";
  std::fwrite(blank.data(), 1, blank.size(), stdout);
}

void Terminal::log(const LogLine& line) {
  std::lock_guard lock(mutex_);
  clear_status_locked();
  put(Style::Dim, HostLog::time_text(line.timestamp));
  put(Style::Plain, " ");
  put(level_style(line.level), fmt::format("{:<5}", HostLog::level_text(line.level)));
  put(Style::Plain, " ");
  put(Style::Bold, line.module_path);
  put(Style::Plain, fmt::format("  {}\n", line.message));
  end_line_locked();
}

void Terminal::line(std::string_view text) { styled_line(Style::Plain, text); }

void Terminal::note(std::string_view text) { styled_line(Style::Cyan, fmt::format("-- {}", text)); }

void Terminal::echo(std::string_view text) { styled_line(Style::Bold, fmt::format("] {}", text)); }

void Terminal::heading(std::string_view text) {
  std::lock_guard lock(mutex_);
  clear_status_locked();
  put(Style::Plain, "\n");
  put(Style::Magenta, fmt::format("== {}", text));
  put(Style::Plain, "\n");
  end_line_locked();
}

void Terminal::styled_line(Style style, std::string_view text) {
  std::lock_guard lock(mutex_);
  clear_status_locked();
  put(style, text);
  put(Style::Plain, "\n");
  end_line_locked();
}

void Terminal::status(std::string_view text) {
  if (!terminal_) return;
  std::lock_guard lock(mutex_);
  clear_status_locked();
  // One line that fits, or the carriage return could not take it back.
  status_ = std::string(text.substr(0, width() - 1));
  end_line_locked();
}

void Terminal::prompt() {
  std::lock_guard lock(mutex_);
  put(Style::Plain, "] ");
  std::fflush(stdout);
}

// The status line, when there is one, stays below everything written.
void Terminal::end_line_locked() {
  put(Style::Cyan, status_);
  std::fflush(stdout);
}

}  // namespace sim
