/*
 * Supplies the log callback a host hands to a plugin, and text helpers for a record's time and
 * level. Each record goes to the shared CapturedLog first; a positive delay then holds the logging
 * thread, as a slow host would. The delay is one process-wide atomic, so it can change while other
 * threads log.
 */
#include "fakes/host_log.h"

#include <atomic>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace fakes {
namespace {

std::atomic<std::int64_t> delay_ms{0};

void PLATFORM_MSABI log_record(const velloc::HostLogRecord* record) {
  velloc::testing::CapturedLog::log_message()(record);
  const std::int64_t delay = delay_ms.load(std::memory_order_relaxed);
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

constexpr const char* level_name(std::int32_t level) {
  switch (level) {
    case 4: return "ERROR";
    case 3: return "WARN";
    case 2: return "INFO";
    case 1: return "DEBUG";
    case 0: return "TRACE";
    default: return "?";
  }
}

}  // namespace

velloc::LogMessageFn HostLog::log_message() noexcept { return &log_record; }

void HostLog::set_delay(std::chrono::milliseconds delay) { delay_ms.store(delay.count(), std::memory_order_relaxed); }

std::string HostLog::time_text(std::uint64_t timestamp) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(timestamp));
  // time_t drops the milliseconds, so the remainder supplies them: 3723004 gives 01:02:03.004, in
  // UTC.
  return fmt::format("{:%H:%M:%S}.{:03}", fmt::gmtime(std::chrono::system_clock::to_time_t(time)), timestamp % 1000);
}

std::string_view HostLog::level_text(std::int32_t level) { return level_name(level); }

}  // namespace fakes
