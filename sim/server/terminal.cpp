#include "terminal.h"

#include <algorithm>
#include <cstdio>
#include <optional>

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

// About 60,000 log records behind the writer, a caller waits for room
// rather than letting the queue grow without end.
constexpr std::size_t max_pending_pieces = 1 << 18;

Style level_style(std::int32_t level) {
  switch (level) {
    case 4: return Style::Red;
    case 3: return Style::Yellow;
    case 2: return Style::Green;
    default: return Style::Dim;
  }
}

std::string_view escape_code(Style style) {
  static constexpr std::string_view codes[] = {"0", "2", "1", "1;31", "1;33", "32", "36", "1;35"};
  return codes[static_cast<int>(style)];
}

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Colours are escape sequences on a POSIX terminal and console text
// attributes on Windows, whose console (Wine's too: it takes the mode but
// shows the sequences as text) may not take escape sequences. Every call
// into Wine's console costs milliseconds, so a batch is written as plain
// text in one call and its colours painted onto the cells it landed on in
// one more, instead of a switch of attributes and a write per colour.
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

constexpr bool escape_sequences = false;

// The console cells a run of text covers, laid out as the console lays it
// out (a line that fills the width wraps; "\n" starts a new line, "\r"
// the same one again), from the start of the cursor's line, whose cells
// before the cursor keep the colours they have.
class Painting {
 public:
  Painting(int width, COORD cursor) : width_(width), column_(cursor.X), cells_(static_cast<std::size_t>(cursor.X)) {
    DWORD read = 0;
    if (cursor.X > 0) {
      ReadConsoleOutputAttribute(console().output, cells_.data(), static_cast<DWORD>(cells_.size()), COORD{0, cursor.Y},
                                 &read);
    }
  }

  void add(WORD attributes, std::string_view run) {
    text_ += run;
    for (const char c : run) {
      if (c == '\n') {
        ++row_;
        column_ = 0;
      } else if (c == '\r') {
        column_ = 0;
      } else {
        const auto cell =
            static_cast<std::size_t>(row_) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(column_);
        if (cells_.size() <= cell) cells_.resize(cell + 1, console().plain);
        cells_[cell] = attributes;
        if (++column_ == width_) {
          column_ = 0;
          ++row_;
        }
      }
    }
  }

  int rows() const { return row_; }

  // Writes the text, then paints the cells from where the cursor ended,
  // skipping those the console scrolled out of its buffer.
  void write() const {
    HANDLE output = console().output;
    DWORD written = 0;
    WriteConsoleA(output, text_.data(), static_cast<DWORD>(text_.size()), &written, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (cells_.empty() || GetConsoleScreenBufferInfo(output, &info) == 0) return;
    const long long first = (static_cast<long long>(info.dwCursorPosition.Y) - row_) * width_;
    const std::size_t skipped = first < 0 ? static_cast<std::size_t>(-first) : 0;
    if (skipped >= cells_.size()) return;
    const long long at = first + static_cast<long long>(skipped);
    const COORD start{static_cast<SHORT>(at % width_), static_cast<SHORT>(at / width_)};
    WriteConsoleOutputAttribute(output, cells_.data() + skipped, static_cast<DWORD>(cells_.size() - skipped), start,
                                &written);
  }

 private:
  int width_;
  int row_ = 0;
  int column_;
  std::string text_;
  std::vector<WORD> cells_;
};

// Paints in parts that stay inside the console's buffer, so that no part
// scrolls out before its colours are on.
void write_painted(const std::vector<std::pair<Style, std::string>>& runs) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(console().output, &info) == 0 || info.dwSize.X <= 0) return;
  const int width = info.dwSize.X;
  const int max_rows = std::max(1, info.dwSize.Y - 1);
  std::optional<Painting> painting;
  for (const auto& [style, run] : runs) {
    if (!painting) {
      if (GetConsoleScreenBufferInfo(console().output, &info) == 0) return;
      painting.emplace(width, info.dwCursorPosition);
    }
    painting->add(attributes(style), run);
    if (painting->rows() >= max_rows) {
      painting->write();
      painting.reset();
    }
  }
  if (painting) painting->write();
}

}  // namespace
#else
namespace {
constexpr bool escape_sequences = true;
}  // namespace
#endif

Terminal::Terminal() : output_(&write_stdout) {
#if defined(_WIN32)
  terminal_ = console().usable;
#else
  terminal_ = isatty(fileno(stdout)) != 0;
#endif
  writer_ = std::thread([this] { run_writer(); });
}

Terminal::Terminal(Output output) : terminal_(false), output_(std::move(output)) {
  writer_ = std::thread([this] { run_writer(); });
}

Terminal::~Terminal() { close(); }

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

void Terminal::log(const fakes::LogLine& line) {
  hand_over({{Style::Dim, fakes::HostLog::time_text(line.timestamp)},
             {Style::Plain, " "},
             {level_style(line.level), fmt::format("{:<5}", fakes::HostLog::level_text(line.level))},
             {Style::Plain, " "},
             {Style::Bold, line.module_path},
             {Style::Plain, fmt::format("  {}\n", line.message)}},
            true);
}

void Terminal::line(std::string_view text) { hand_over({{Style::Plain, fmt::format("{}\n", text)}}, false); }

void Terminal::note(std::string_view text) {
  hand_over({{Style::Cyan, fmt::format("-- {}", text)}, {Style::Plain, "\n"}}, false);
}

void Terminal::echo(std::string_view text) {
  hand_over({{Style::Bold, fmt::format("] {}", text)}, {Style::Plain, "\n"}}, false);
}

void Terminal::heading(std::string_view text) {
  hand_over({{Style::Plain, "\n"}, {Style::Magenta, fmt::format("== {}", text)}, {Style::Plain, "\n"}}, false);
}

void Terminal::status(std::string_view text) {
  if (!terminal_) return;
  // One line that fits, or the carriage return could not take it back.
  hand_over({{Style::Cyan, std::string(text.substr(0, width() - 1)), true}}, false);
}

void Terminal::prompt() { hand_over({{Style::Plain, "] "}}, false); }

void Terminal::hand_over(std::vector<Piece> pieces, bool is_log) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    if (!is_log) write_batch(pieces);
    return;
  }
  changed_.wait(lock, [this] { return closed_ || pending_.size() < max_pending_pieces; });
  for (Piece& piece : pieces) pending_.push_back(std::move(piece));
  changed_.notify_all();
}

void Terminal::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || (pending_.empty() && !writing_); });
}

void Terminal::close() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void Terminal::run_writer() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) break;  // closed, with nothing left to print
    std::vector<Piece> batch;
    batch.swap(pending_);
    writing_ = true;
    lock.unlock();
    changed_.notify_all();
    write_batch(batch);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
}

// One write for the whole batch: with escape sequences for colours, or on
// Windows as plain text whose cells are then painted (write_painted). The
// status line is taken back once before the batch and drawn again once
// after it.
void Terminal::write_batch(const std::vector<Piece>& batch) {
  std::vector<std::pair<Style, std::string>> runs;
  const auto add = [&](Style style, std::string_view text) {
    if (text.empty()) return;
    if (!terminal_) style = Style::Plain;
    // Blanks look the same in every colour, so they join the run before them.
    const bool blank = text.find_first_not_of(" \n\r") == std::string_view::npos;
    if (!runs.empty() && (runs.back().first == style || blank)) {
      runs.back().second += text;
    } else {
      runs.emplace_back(style, std::string(text));
    }
  };
  std::string status = status_;
  bool text_written = false;
  for (const Piece& piece : batch) {
    if (piece.is_status) {
      status = piece.text;
    } else {
      text_written = text_written || !piece.text.empty();
    }
  }
  const bool redraw = text_written || status != status_;
  if (redraw && shown_status_size_ > 0) add(Style::Plain, "\r" + std::string(shown_status_size_, ' ') + "\r");
  for (const Piece& piece : batch) {
    if (!piece.is_status) add(piece.style, piece.text);
  }
  status_ = std::move(status);
  if (redraw) {
    add(Style::Cyan, status_);
    shown_status_size_ = status_.size();
  }

  if (!terminal_ || escape_sequences) {
    std::string text;
    for (const auto& [style, run] : runs) {
      if (!terminal_ || style == Style::Plain) {
        text += run;
      } else {
        text += fmt::format("\x1b[{}m{}\x1b[0m", escape_code(style), run);
      }
    }
    output_(text);
    return;
  }
#if defined(_WIN32)
  write_painted(runs);
#endif
}

}  // namespace sim
