#pragma once

// The host's log: the log_message function it lends to the plugin, which
// prints each record or keeps it for tests. log_message is a plain function
// pointer, so the log is one per process.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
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

  // Prints every record as it arrives: time, level, module path, message.
  static void print_to_stdout(bool enabled);
  // Runs `observer` on the logging thread for every record, before it is kept.
  static void set_observer(std::function<void(const LogLine&)> observer);

  static std::vector<LogLine> lines();
  static std::vector<std::string> messages();
  // Waits until some record satisfies `match`; false on timeout.
  static bool wait_for(const std::function<bool(const LogLine&)>& match, std::chrono::milliseconds timeout);

  static std::string format(const LogLine& line);
};

}  // namespace sim
