#include "terminal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "velloc/text.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace sim {
namespace {

using Style = Terminal::Style;

// The host log's records queued take at most this much (a record past it
// only when none is queued), and the server's own lines as much again
// (past it by what one console line prints): a reader that has stopped
// costs this much memory, no more.
constexpr std::size_t max_queued_bytes = std::size_t{1} << 20;
// What a record costs beyond its text, so that many small ones count too.
constexpr std::size_t record_overhead = 64;
// One write takes at most this much (or one larger record), so that a slow
// terminal is never more than one short write away from what comes next.
constexpr std::size_t max_batch_bytes = std::size_t{16} << 10;

Style level_style(std::int32_t level) {
  switch (static_cast<velloc::HostLevel>(level)) {
    case velloc::HostLevel::Error: return Style::Red;
    case velloc::HostLevel::Warn: return Style::Yellow;
    case velloc::HostLevel::Info: return Style::Green;
    default: return Style::Dim;
  }
}

std::string_view escape_code(Style style) {
  static constexpr std::string_view codes[] = {"0", "2", "1", "1;31", "1;33", "32", "36", "1;35"};
  return codes[static_cast<int>(style)];
}

// 1234567 as "1,234,567".
std::string grouped(std::uint64_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

// Text from a player or a file as the plugin's records show it, each line
// of it escaped on its own.
std::string escaped(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (true) {
    const std::size_t end = text.find('\n');
    velloc::write_log_text(text.substr(0, end), std::back_inserter(shown));
    if (end == std::string_view::npos) return shown;
    shown += '\n';
    text.remove_prefix(end + 1);
  }
}

std::string gap_text(std::uint64_t dropped) {
  return fmt::format("-- {} record{} not shown: the terminal fell behind", grouped(dropped), dropped == 1 ? "" : "s");
}

// Straight to the file or handle, not through stdio, whose lock a write
// that never returns would hold against the process's exit.
bool write_stdout(std::string_view text) {
#if defined(_WIN32)
  // As the C runtime's text mode writes a line's end.
  std::string lines;
  lines.reserve(text.size() + text.size() / 32);
  for (const char c : text) {
    if (c == '\n') lines += '\r';
    lines += c;
  }
  text = lines;
  const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(text.size(), max_batch_bytes));
    if (WriteFile(output, text.data(), size, &written, nullptr) == 0 || written == 0) return false;
    text.remove_prefix(written);
  }
#else
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{STDOUT_FILENO, POLLOUT, 0};
      poll(&ready, 1, -1);
      continue;
    }
    if (written <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
#endif
  return true;
}

// A Windows console (Wine's too) shows escape sequences as text, and
// console text attributes cost a call per colour or a repaint that sends
// every line to a pseudo-terminal twice, so its text is plain.
#if defined(_WIN32)
constexpr bool escape_sequences = false;

bool stdout_is_console() {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  return _isatty(_fileno(stdout)) != 0 && GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0;
}
#else
constexpr bool escape_sequences = true;

bool stdout_is_console() { return isatty(STDOUT_FILENO) != 0; }
#endif

}  // namespace

Terminal::Terminal() : terminal_(stdout_is_console()), output_(&write_stdout) {
  writer_ = std::thread([this] { run_writer(); });
}

Terminal::Terminal(Output output) : terminal_(false), output_(std::move(output)) {
  writer_ = std::thread([this] { run_writer(); });
}

Terminal::~Terminal() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

std::size_t Terminal::width() const {
#if defined(_WIN32)
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info) != 0 &&
      info.srWindow.Right > info.srWindow.Left) {
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }
#else
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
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

void Terminal::line(std::string_view text) { hand_over({{Style::Plain, escaped(text) + '\n'}}, false); }

void Terminal::note(std::string_view text) {
  hand_over({{Style::Cyan, "-- " + escaped(text)}, {Style::Plain, "\n"}}, false);
}

void Terminal::last_note(std::string_view text) {
  hand_over({{Style::Plain, terminal_ ? "\n" : ""}, {Style::Cyan, "-- " + escaped(text)}, {Style::Plain, "\n"}}, false);
}

void Terminal::echo(std::string_view text) {
  hand_over({{Style::Bold, "] " + escaped(text)}, {Style::Plain, "\n"}}, false);
}

void Terminal::heading(std::string_view text) {
  hand_over({{Style::Plain, "\n"}, {Style::Magenta, "== " + escaped(text)}, {Style::Plain, "\n"}}, false);
}

void Terminal::status(std::string_view text) {
  if (!terminal_) return;
  // One line that fits, or the carriage return could not take it back.
  std::string fitted = escaped(text).substr(0, width() - 1);
  {
    std::lock_guard lock(mutex_);
    if (closed_ || lost_) return;
    wanted_status_ = std::move(fitted);
    status_changed_ = true;
  }
  changed_.notify_all();
}

void Terminal::prompt() { hand_over({{Style::Plain, "] "}}, false); }

void Terminal::on_output_lost(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  on_lost_ = std::move(callback);
}

void Terminal::hand_over(std::vector<Piece> pieces, bool is_log) {
  std::size_t bytes = record_overhead;
  for (const Piece& piece : pieces) bytes += piece.text.size();
  {
    std::lock_guard lock(mutex_);
    if (lost_ || (closed_ && is_log)) return;
    if (is_log && queued_log_bytes_ > 0 && queued_log_bytes_ + bytes > max_queued_bytes) {
      if (queued_.back().pieces.empty()) {
        ++queued_.back().dropped;
      } else {
        queued_.push_back({{}, 1, 0, true});
      }
      return;
    }
    (is_log ? queued_log_bytes_ : queued_own_bytes_) += bytes;
    queued_.push_back({std::move(pieces), 0, bytes, is_log});
  }
  changed_.notify_all();
}

bool Terminal::past_waiting() const { return lost_ || closed_ || ending_ || hurried_until_.has_value(); }

void Terminal::wait_for_room() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return past_waiting() || queued_own_bytes_ < max_queued_bytes; });
}

void Terminal::drop_queued() {
  std::uint64_t dropped = 0;
  for (const Record& record : queued_) dropped += record.pieces.empty() ? record.dropped : 1;
  queued_.clear();
  queued_log_bytes_ = 0;
  queued_own_bytes_ = 0;
  if (dropped > 0) queued_.push_back({{}, dropped, 0, true});
}

bool Terminal::printed() const { return lost_ || (queued_.empty() && !status_changed_ && !writing_); }

bool Terminal::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return printed(); });
}

void Terminal::close(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  closed_ = true;
  if (terminal_) {
    wanted_status_.clear();
    status_changed_ = true;
  }
  changed_.notify_all();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!printed()) {
    const auto until = hurried_until_ ? std::min(deadline, *hurried_until_) : deadline;
    if (std::chrono::steady_clock::now() >= until) {
      drop_queued();
      changed_.notify_all();
      return;
    }
    changed_.wait_until(lock, until);
  }
}

void Terminal::hurry(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mutex_);
    const auto until = std::chrono::steady_clock::now() + limit;
    if (!hurried_until_ || until < *hurried_until_) hurried_until_ = until;
  }
  changed_.notify_all();
}

void Terminal::run_writer() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return ending_ || !queued_.empty() || status_changed_; });
    if (queued_.empty() && !status_changed_) return;  // ending, with nothing left to print
    std::vector<Record> batch;
    std::size_t bytes = 0;
    while (!queued_.empty() && (batch.empty() || bytes < max_batch_bytes)) {
      Record& record = queued_.front();
      bytes += record.bytes;
      (record.is_log ? queued_log_bytes_ : queued_own_bytes_) -= record.bytes;
      batch.push_back(std::move(record));
      queued_.pop_front();
    }
    const std::string status = wanted_status_;
    status_changed_ = false;
    writing_ = true;
    lock.unlock();
    const bool written = write_batch(batch, status);
    lock.lock();
    writing_ = false;
    if (!written) break;
    changed_.notify_all();
  }
  // The output is gone: nothing more is taken, and nobody waits for it.
  // The writer then waits for the destructor to join it: the terminal of a
  // process is never destroyed, and a thread ended unjoined is a leak.
  lost_ = true;
  queued_.clear();
  queued_log_bytes_ = 0;
  queued_own_bytes_ = 0;
  const std::function<void()> on_lost = on_lost_;
  lock.unlock();
  changed_.notify_all();
  if (on_lost) on_lost();
  lock.lock();
  changed_.wait(lock, [this] { return ending_; });
}

// One write for the whole batch, with escape sequences for colours where
// the terminal takes them. The status line is taken back once before the
// batch and drawn again once after it.
bool Terminal::write_batch(const std::vector<Record>& batch, const std::string& status) {
  std::string text;
  const auto add = [&](Style style, std::string_view run) {
    if (run.empty()) return;
    if (!terminal_ || !escape_sequences || style == Style::Plain) {
      text += run;
    } else {
      text += fmt::format("\x1b[{}m{}\x1b[0m", escape_code(style), run);
    }
  };
  const bool redraw = !batch.empty() || status != status_;
  if (redraw && shown_status_size_ > 0) add(Style::Plain, "\r" + std::string(shown_status_size_, ' ') + "\r");
  for (const Record& record : batch) {
    if (record.pieces.empty()) {
      add(Style::Cyan, gap_text(record.dropped));
      add(Style::Plain, "\n");
    }
    for (const Piece& piece : record.pieces) add(piece.style, piece.text);
  }
  if (redraw) {
    status_ = status;
    add(Style::Cyan, status_);
    shown_status_size_ = status_.size();
  }
  return text.empty() || output_(text);
}

}  // namespace sim
