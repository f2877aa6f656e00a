#pragma once

// The host's log: the log_message function it lends to the plugin, which
// keeps each record and shows it to one observer. log_message is a plain
// function pointer, so the log is one per process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "velloc/tslog.h"

namespace sim {

struct LogLine {
  std::int32_t level;
  std::uint64_t timestamp;
  std::string message;
  std::string module_path;
  std::string file;
  std::uint32_t line;
  std::uint32_t plugin_handle;
};

class HostLog {
 public:
  // The function to put into the host function table.
  static velloc::LogMessageFn log_message() noexcept;

  // Runs `observer` on the logging thread for every record, before it is kept.
  static void set_observer(std::function<void(const LogLine&)> observer);

  static std::vector<LogLine> lines();
  static std::vector<std::string> messages();
  // Waits until some record satisfies `match`; false on timeout.
  static bool wait_for(const std::function<bool(const LogLine&)>& match, std::chrono::milliseconds timeout);

  // "[HH:MM:SS.mmm] [LEVEL] [module path] message", the time in UTC.
  static std::string format(const LogLine& line);
  static std::string time_text(std::uint64_t timestamp);
  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE", or "?" for another number.
  static std::string_view level_text(std::int32_t level);
};

}  // namespace sim
