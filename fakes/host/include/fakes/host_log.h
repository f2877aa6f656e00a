#pragma once

// The host's log: the log_message function it lends to the plugin. Each
// record, copied out of the plugin's call, goes to the one receiver of the
// process (log_message is a plain function pointer), on the thread that
// logged it. The log can be made slow on purpose, as a real host's log is
// when its output blocks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "velloc/tslog.h"

namespace fakes {

// One record as the host received it.
using LogLine = velloc::KeptHostLogRecord;

class HostLog {
 public:
  using Receiver = std::function<void(const LogLine& line)>;

  // The function to put into the host function table.
  static velloc::LogMessageFn log_message() noexcept;

  // Runs `receiver` inside every call of log_message from now on; null
  // (the default) drops the records.
  static void set_receiver(Receiver receiver);
  // Each call of log_message returns this much later, once its record has
  // been received; zero (the default) returns at once.
  static void set_delay(std::chrono::milliseconds delay);

  // "HH:MM:SS.mmm", the time in UTC.
  static std::string time_text(std::uint64_t timestamp);
  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE", or "?" for another number.
  static std::string_view level_text(std::int32_t level);
};

}  // namespace fakes
