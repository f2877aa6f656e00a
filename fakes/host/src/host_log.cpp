#include "sim/host_log.h"

#include <condition_variable>
#include <mutex>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace sim {
namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<LogLine> lines;
  std::function<void(const LogLine&)> observer;
};

State& state() {
  static State* const instance = new State;  // outlives every plugin thread
  return *instance;
}

const char* text_or_empty(const char* text) { return text == nullptr ? "" : text; }

void PLATFORM_MSABI record_line(const velloc::HostLogRecord* record) {
  LogLine line{record->level,
               record->timestamp,
               text_or_empty(record->message),
               text_or_empty(record->module_path),
               text_or_empty(record->file),
               record->line,
               record->plugin_handle};
  State& s = state();
  std::function<void(const LogLine&)> observer;
  {
    std::lock_guard lock(s.mutex);
    observer = s.observer;
  }
  if (observer) observer(line);
  {
    std::lock_guard lock(s.mutex);
    s.lines.push_back(std::move(line));
  }
  s.changed.notify_all();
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

velloc::LogMessageFn HostLog::log_message() noexcept { return &record_line; }

void HostLog::set_observer(std::function<void(const LogLine&)> observer) {
  std::lock_guard lock(state().mutex);
  state().observer = std::move(observer);
}

std::vector<LogLine> HostLog::lines() {
  std::lock_guard lock(state().mutex);
  return state().lines;
}

std::vector<std::string> HostLog::messages() {
  std::vector<std::string> messages;
  for (const LogLine& line : lines()) messages.push_back(line.message);
  return messages;
}

bool HostLog::wait_for(const std::function<bool(const LogLine&)>& match, std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  std::size_t checked = 0;
  return s.changed.wait_for(lock, timeout, [&] {
    for (; checked < s.lines.size(); ++checked) {
      if (match(s.lines[checked])) return true;
    }
    return false;
  });
}

std::string HostLog::time_text(std::uint64_t timestamp) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(timestamp));
  return fmt::format("{:%H:%M:%S}.{:03}", fmt::gmtime(std::chrono::system_clock::to_time_t(time)), timestamp % 1000);
}

std::string_view HostLog::level_text(std::int32_t level) { return level_name(level); }

std::string HostLog::format(const LogLine& line) {
  return fmt::format("[{}] [{}] [{}] {}", time_text(line.timestamp), level_name(line.level), line.module_path,
                     line.message);
}

}  // namespace sim
