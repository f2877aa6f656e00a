#include "velloc/tslog.h"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "velloc/no_destructor.h"

namespace velloc::tslog {
namespace {

constexpr log::Site log_site{"velloc::tslog", "src\\tslog"};

// What the host gets for a missing module path or file.
constexpr const char* absent_text = " ";

class HostLogSink final : public log::Sink {
 public:
  // A later call replaces both values in the sink already in use; records sent after it carry the
  // new handle.
  void store(LogMessageFn log_message, std::uint32_t plugin_handle) noexcept {
    log_message_.store(log_message, std::memory_order_release);
    plugin_handle_.store(plugin_handle, std::memory_order_release);
  }

  bool enabled(log::Level level) const noexcept override { return level <= log::Level::Info; }

  // An exception leaving this noexcept function would end the process, so whatever deliver throws
  // stops here.
  void log(const log::Record& record) noexcept override {
    try {
      deliver(record);
    } catch (...) {
      // Out of memory while copying the texts: the record is lost, nothing more.
    }
  }

  void flush() noexcept override {}

 private:
  void deliver(const log::Record& record) const {
    const std::optional<HostLevel> level = host_level(record.level);
    if (!level) return;
    const LogMessageFn log_message = log_message_.load(std::memory_order_acquire);
    if (log_message == nullptr) return;

    // With c_strings set, bare data() pointers go to the host, so whoever sets it must guarantee a
    // zero byte after each text and none inside.
    if (record.c_strings) {
      send(log_message, *level, record, record.message.data(), c_str_or_blank(record.module_path),
           c_str_or_blank(record.file));
    } else {
      send_copies(log_message, *level, record);
    }
  }

  // Out of the straight path: only records from other sources than the
  // facade's statements, or messages holding a zero byte, look into and copy
  // their texts.
  [[gnu::noinline, gnu::cold]] void send_copies(LogMessageFn log_message, HostLevel level,
                                                const log::Record& record) const {
    // These three must outlive the call to send, because c_str() may point into their own buffers.
    const HostText message(record.message);
    const HostText module_path(record.module_path);
    const HostText file(record.file);
    send(log_message, level, record, message.c_str(), module_path.c_str(), file.c_str());
  }

  void send(LogMessageFn log_message, HostLevel level, const log::Record& record, const char* message,
            const char* module_path, const char* file) const {
    // The struct lives in this stack frame, so its address is good only until log_message returns.
    // The time is taken here, at delivery.
    const HostLogRecord host_record{
        .level = static_cast<std::int32_t>(level),
        .timestamp = millis_since_epoch(std::chrono::system_clock::now()),
        .message = message,
        .module_path = module_path,
        .file = file,
        .line = record.line.value_or(0),
        .padding_44 = 0,
        .plugin_handle = plugin_handle_.load(std::memory_order_acquire),
        .padding_52 = 0,
    };
    log_message(&host_record);
  }

  static const char* c_str_or_blank(const std::optional<std::string_view>& text) noexcept {
    return text ? text->data() : absent_text;
  }

  std::atomic<LogMessageFn> log_message_{nullptr};
  std::atomic<std::uint32_t> plugin_handle_{0};
};

// constinit rules out dynamic initialisation, so static initialisers in other files cannot run
// before the sink is constructed.
constinit NoDestructor<HostLogSink> host_log_sink;

std::string render_location(const FailureLocation& location) {
  return fmt::format("{}:{}:{}", location.file, location.line, location.column);
}

}  // namespace

std::optional<HostLevel> host_level(log::Level level) noexcept {
  switch (level) {
    case log::Level::Error: return HostLevel::Error;
    case log::Level::Warn: return HostLevel::Warn;
    case log::Level::Info: return HostLevel::Info;
    case log::Level::Debug:
    case log::Level::Trace:
    case log::Level::Off: return std::nullopt;
  }
  return std::nullopt;
}

std::uint64_t millis_since_epoch(std::chrono::system_clock::time_point now) noexcept {
  const auto since_epoch = now.time_since_epoch();
  // Checked while still signed: -1 ms converted to std::uint64_t would become
  // 18446744073709551615.
  if (since_epoch.count() < 0) return 0;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  if (static_cast<std::uintmax_t>(millis) > std::numeric_limits<std::uint64_t>::max()) return 0;
  return static_cast<std::uint64_t>(millis);
}

// A text with a zero byte inside is replaced whole, not cut there: "a\0b" arrives as
// c_string_fallback.
HostText::HostText(const std::optional<std::string_view>& text) {
  if (!text) {
    c_str_ = absent_text;
  } else if (text->find('\0') != std::string_view::npos) {
    c_str_ = c_string_fallback.data();  // a literal's view: followed by its zero byte
  } else {
    copy_.emplace();
    copy_->append(*text);
    copy_->push_back('\0');
    // Taken after the last push_back, since growth may move the buffer.
    c_str_ = copy_->data();
  }
}

// Both texts are built before the first record goes out. Message "x" at a.cpp:3:9 gives "panicked
// at 'x', a.cpp:3:9".
void report_fatal_failure(const FailureInfo& info) noexcept {
  try {
    const std::string location = info.location ? render_location(*info.location) : "unknown";
    const std::string description = info.message ? fmt::format("panicked at '{}', {}", *info.message, location)
                                                 : fmt::format("panicked at {}", location);
    VELLOC_ERROR(log_site, "");
    VELLOC_ERROR(log_site, "plugin panicked at {}", location);
    VELLOC_ERROR(log_site, "full message:");
    VELLOC_ERROR(log_site, "{}", description);
    VELLOC_ERROR(log_site, "");
  } catch (...) {
    // Out of memory while formatting the report: nothing more can be said.
  }
}

bool install_log_sink(LogMessageFn log_message, std::uint32_t plugin_handle) noexcept {
  set_report_routine(&report_fatal_failure);
  host_log_sink->store(log_message, plugin_handle);
  // On false the routine and the stored values above stay in force; only the maximum level is left
  // alone.
  if (!log::set_sink(*host_log_sink)) return false;
  log::set_max_level(log::Level::Info);
  return true;
}

}  // namespace velloc::tslog
