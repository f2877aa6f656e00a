#pragma once

// The sink that turns each log record into one call of the host's log
// function, and the report routine that writes fatal failures into the same
// log.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velloc/fatal.h"
#include "velloc/log.h"
#include "velloc/wrappers/tessaril.h"

namespace velloc {

// Host level numbers of the facade's levels.
enum class HostLevel : std::int32_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// What the host's log_message receives, by pointer. Owned by the sink and
// valid only until log_message returns.
struct HostLogRecord {
  std::int32_t level;
  std::uint64_t timestamp;  // milliseconds since 1970-01-01 00:00:00 UTC
  const char* message;
  const char* module_path;
  const char* file;
  std::uint32_t line;
  std::uint32_t padding_44;
  std::uint32_t plugin_handle;
  std::uint32_t padding_52;
};
static_assert(sizeof(HostLogRecord) == 56);
static_assert(offsetof(HostLogRecord, level) == 0);
static_assert(offsetof(HostLogRecord, timestamp) == 8);
static_assert(offsetof(HostLogRecord, message) == 16);
static_assert(offsetof(HostLogRecord, module_path) == 24);
static_assert(offsetof(HostLogRecord, file) == 32);
static_assert(offsetof(HostLogRecord, line) == 40);
static_assert(offsetof(HostLogRecord, plugin_handle) == 48);

// A host's own copy of a record, for a host that keeps it past log_message;
// a missing text is kept empty.
struct KeptHostLogRecord {
  std::int32_t level;
  std::uint64_t timestamp;
  std::string message;
  std::string module_path;
  std::string file;
  std::uint32_t line;
  std::uint32_t plugin_handle;

  static KeptHostLogRecord of(const HostLogRecord& record) {
    const auto kept = [](const char* text) { return std::string(text == nullptr ? "" : text); };
    return {record.level,      record.timestamp, kept(record.message), kept(record.module_path),
            kept(record.file), record.line,      record.plugin_handle};
  }
};

namespace tslog {

inline constexpr std::string_view c_string_fallback = "velloc logger failed to transform a String to a CString";

// Installs the report routine, stores the host's function and handle, and
// registers the sink with maximum level info. False when a sink was already
// registered (the routine, function and handle are replaced all the same).
bool install_log_sink(LogMessageFn log_message, std::uint32_t plugin_handle) noexcept;

// The pieces of a delivery, exposed for tests.
std::optional<HostLevel> host_level(log::Level level) noexcept;
std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point now) noexcept;
// A copy of a text as the host reads it, NUL-terminated: the text itself, or
// the fallback text when it holds a NUL byte; " " when absent. The copy sits
// on the stack up to the inline size, so delivering a record allocates
// nothing. (Records whose texts are already C strings go without copies.)
class HostText {
 public:
  explicit HostText(const std::optional<std::string_view>& text);
  HostText(const HostText&) = delete;
  HostText& operator=(const HostText&) = delete;

  const char* c_str() const noexcept { return c_str_; }

 private:
  std::optional<fmt::basic_memory_buffer<char, 256>> copy_;
  const char* c_str_;
};
void report_fatal_failure(const FailureInfo& info) noexcept;

}  // namespace tslog
}  // namespace velloc
