#pragma once

// The server's standard output, shared by every thread that prints: the
// host log, console output and the server's own lines. Callers hand their
// records over and return at once; a writer thread prints them in order, in
// batches, as a production host's asynchronous logger does, so a slow or
// stopped reader never holds up the thread that logs (the game thread among
// them). The host log's records are bounded in bytes: a record that finds
// them full is dropped, and where records were dropped the output says how
// many. The server's own lines (the replies to console lines among them)
// are never dropped: they have a bound of their own, which the console
// waits for before its next line. Every text but the host log's records,
// which the plugin has escaped, is escaped as the plugin escapes a player's
// name: a name, a clan tag or a script's line cannot steer the terminal. On a
// terminal the log levels are coloured and one status line can stay at the
// bottom, redrawn in place; into a pipe or a file the text is plain and
// there is no status line.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/host_log.h"

namespace sim {

class Terminal {
 public:
  enum class Style { Plain, Dim, Bold, Red, Yellow, Green, Cyan, Magenta };

  // Writes a batch; false when the output is gone (its reader has left).
  using Output = std::function<bool(std::string_view text)>;

  // Colours and the status line follow whether stdout is a terminal.
  Terminal();
  // Plain text, each batch handed to `output` on the writer thread.
  explicit Terminal(Output output);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool is_terminal() const noexcept { return terminal_; }

  // One record of the host log: time, level, module path, message.
  void log(const fakes::LogLine& line);
  // One line of output as it is.
  void line(std::string_view text);
  // A line the server itself says, set apart from the plugin's log.
  void note(std::string_view text);
  // The line that says why the session ended from outside. On a terminal it
  // starts a line of its own wherever the cursor is: after the ^C the
  // terminal echoed, or within a record a Windows console had not finished
  // drawing when the signal came.
  void last_note(std::string_view text);
  // A console line being run, as the prompt shows it.
  void echo(std::string_view line);
  // A heading between the parts of a session.
  void heading(std::string_view text);
  // Replaces the status line; empty removes it. Ignored off a terminal.
  void status(std::string_view text);
  // The console prompt, left open for the person's input.
  void prompt();

  // Runs once, on the writer thread, when the output is gone; from then on
  // everything handed over is dropped.
  void on_output_lost(std::function<void()> callback);

  // Returns once everything handed over before the call is printed, or
  // false once `limit` has passed first.
  bool flush(std::chrono::milliseconds limit);
  // Removes the status line and waits, at most `limit`, for what is queued
  // to print; what has not printed by then is counted as not shown. From
  // then on log records are dropped (the server has stopped); the server's
  // own lines still print.
  void close(std::chrono::milliseconds limit);
  // A close that waits, or one to come, waits at most `limit` from now.
  void hurry(std::chrono::milliseconds limit);
  // Returns once the server's own lines queued take less than their bound,
  // or at once when the terminal is hurried, closed or its output gone: the
  // console waits here before it runs a line, so its replies never outgrow
  // the bound while the game thread, which prints replies too, never waits.
  void wait_for_room();

 private:
  struct Piece {
    Style style;
    std::string text;
  };
  // Pieces that print together, or, with no pieces, a gap where `dropped`
  // records found the queue full.
  struct Record {
    std::vector<Piece> pieces;
    std::uint64_t dropped = 0;
    std::size_t bytes = 0;  // what it counts for in its bound
    bool is_log = false;
  };

  void hand_over(std::vector<Piece> pieces, bool is_log);
  // Where no one waits for room any more.
  bool past_waiting() const;
  // Everything handed over is printed, or the output has gone (mutex_ held).
  bool printed() const;
  // Counts what is queued as not shown.
  void drop_queued();
  bool write_batch(const std::vector<Record>& batch, const std::string& status);
  void run_writer();
  std::size_t width() const;

  bool terminal_;
  Output output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Record> queued_;
  std::size_t queued_log_bytes_ = 0;
  std::size_t queued_own_bytes_ = 0;
  // The status line asked for, and whether the writer has drawn it yet.
  std::string wanted_status_;
  bool status_changed_ = false;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<std::chrono::steady_clock::time_point> hurried_until_;
  bool ending_ = false;  // the destructor runs
  bool lost_ = false;
  std::function<void()> on_lost_;
  // The writer's own: the status line shown, and how wide it is.
  std::string status_;
  std::size_t shown_status_size_ = 0;
  std::thread writer_;
};

}  // namespace sim
