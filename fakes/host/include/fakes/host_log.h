#pragma once

// The host's log: the log_message function it lends to the plugin. Records
// go to the one capture of the process (velloc::testing::CapturedLog), which
// shows each to its observer and keeps what its limit lets it keep. The log
// can be made slow on purpose, as a real host's log is when its output
// blocks.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "velloc/testing/captured_log.h"
#include "velloc/tslog.h"

namespace fakes {

using LogLine = velloc::testing::CapturedRecord;

class HostLog {
 public:
  // The function to put into the host function table.
  static velloc::LogMessageFn log_message() noexcept;

  // Each call of log_message returns this much later, once its record has
  // been captured and observed; zero (the default) returns at once.
  static void set_delay(std::chrono::milliseconds delay);

  // "HH:MM:SS.mmm", the time in UTC.
  static std::string time_text(std::uint64_t timestamp);
  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE", or "?" for another number.
  static std::string_view level_text(std::int32_t level);
};

}  // namespace fakes
