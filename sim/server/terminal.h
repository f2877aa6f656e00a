#pragma once

// The server's standard output, shared by every thread that prints: the
// host log, console output and the server's own lines. On a terminal the log
// levels are coloured and one status line can stay at the bottom, redrawn
// in place; into a pipe or a file the text is plain and there is no status
// line.

#include <mutex>
#include <string>
#include <string_view>

#include "sim/host_log.h"

namespace sim {

class Terminal {
 public:
  enum class Style { Plain, Dim, Bold, Red, Yellow, Green, Cyan, Magenta };

  // Colours and the status line follow whether stdout is a terminal.
  Terminal();

  bool is_terminal() const noexcept { return terminal_; }

  // One record of the host log: time, level, module path, message.
  void log(const LogLine& line);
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

 private:
  std::size_t width() const;
  void styled_line(Style style, std::string_view text);
  void put(Style style, std::string_view text);
  void clear_status_locked();
  void end_line_locked();

  bool terminal_;
  std::mutex mutex_;
  std::string status_;
};

}  // namespace sim
