#pragma once

// The server's standard output, shared by every thread that prints: the
// host log, console output and the server's own lines. Callers hand their
// lines over and return at once; a writer thread prints them in order, in
// batches, as a production host's asynchronous logger does, so a slow
// terminal never holds up the thread that logs (the game thread among
// them). On a terminal the log levels are coloured and one status line can
// stay at the bottom, redrawn in place; into a pipe or a file the text is
// plain and there is no status line.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/host_log.h"

namespace sim {

class Terminal {
 public:
  enum class Style { Plain, Dim, Bold, Red, Yellow, Green, Cyan, Magenta };

  using Output = std::function<void(std::string_view text)>;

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
  // A console line being run, as the prompt shows it.
  void echo(std::string_view line);
  // A heading between the parts of a session.
  void heading(std::string_view text);
  // Replaces the status line; empty removes it. Ignored off a terminal.
  void status(std::string_view text);
  // The console prompt, left open for the person's input.
  void prompt();

  // Returns once everything handed over before the call is printed.
  void flush();
  // Prints what is pending and ends the writer. From then on log records
  // are dropped (the server has stopped) and the server's own lines print
  // at once, on the caller's thread.
  void close();

 private:
  struct Piece {
    Style style;
    std::string text;
    bool is_status = false;  // `text` replaces the status line
  };

  void hand_over(std::vector<Piece> pieces, bool is_log);
  void write_batch(const std::vector<Piece>& batch);
  void run_writer();
  std::size_t width() const;

  bool terminal_;
  Output output_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Piece> pending_;
  bool writing_ = false;
  bool closed_ = false;
  // The writer's own: the status line asked for, and what of it is shown.
  std::string status_;
  std::size_t shown_status_size_ = 0;
  std::thread writer_;
};

}  // namespace sim
