#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/compile.h>
#include <fmt/format.h>

// The logging facade every module logs through. A statement names a site
// (target, module path, source file), a level and a compile-time checked
// format; the facade compares the level against the process-wide maximum
// before anything is formatted, and hands the record to the one installed
// sink. Until a sink is installed the maximum is Off and nothing is formatted.

namespace velloc::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Where a statement sits, as the host sees it. Declared once per source file,
// from string literals or views of whole ones, as the compiler checks: each
// text is followed by a zero byte and holds none, so the sink hands it on as
// it is.
struct Site {
  // Most sites log under their own module path: one name for both.
  consteval Site(std::string_view target_and_module_path_text, std::string_view file_text)
      : Site(target_and_module_path_text, target_and_module_path_text, file_text) {}
  consteval Site(std::string_view target_text, std::string_view module_path_text, std::string_view file_text)
      : target(whole_literal(target_text)),
        module_path(whole_literal(module_path_text)),
        file(whole_literal(file_text)) {}

  std::string_view target;
  std::string_view module_path;
  std::string_view file;

 private:
  static consteval std::string_view whole_literal(std::string_view text) {
    if (text.data()[text.size()] != '\0') throw "a site's texts are whole string literals";
    if (text.find('\0') != std::string_view::npos) throw "a site's texts hold no zero byte";
    return text;
  }
};

struct Record {
  Level level = Level::Info;
  std::string_view target;
  std::optional<std::string_view> module_path;
  std::optional<std::string_view> file;
  std::optional<std::uint32_t> line;
  std::string_view message;
  // Each text present holds no zero byte and is followed by one, as in the
  // facade's own records whose message holds none: a sink may hand the texts
  // on as they are, without looking into them.
  bool c_strings = false;
};

class Sink {
 public:
  virtual bool enabled(Level level) const noexcept = 0;
  virtual void log(const Record& record) noexcept = 0;
  virtual void flush() noexcept = 0;

 protected:
  ~Sink() = default;
};

namespace detail {
inline constinit std::atomic<Level> max_level{Level::Off};
inline constinit std::atomic<Sink*> sink{nullptr};
}  // namespace detail

// Registers the process's sink; false when one is already registered.
inline bool set_sink(Sink& sink) noexcept {
  Sink* none = nullptr;
  return detail::sink.compare_exchange_strong(none, &sink, std::memory_order_acq_rel);
}

inline void set_max_level(Level level) noexcept { detail::max_level.store(level, std::memory_order_release); }
inline Level max_level() noexcept { return detail::max_level.load(std::memory_order_acquire); }
inline bool enabled(Level level) noexcept { return level != Level::Off && level <= max_level(); }

// Hands a record to the sink, if one is installed and wants it.
inline void dispatch(const Record& record) noexcept {
  if (!enabled(record.level)) return;
  Sink* sink = detail::sink.load(std::memory_order_acquire);
  if (sink != nullptr && sink->enabled(record.level)) sink->log(record);
}

namespace detail {
// The arguments a compiled format writes as the ordinary one does. For a bare
// "{}" a compiled format writes the value without running its formatter's
// parse, so a range of strings, say, would lose its quotes.
template <class T>
concept PlainArgument = std::is_arithmetic_v<T> || std::is_pointer_v<T> ||
                        (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>) ||
                        std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>;
}  // namespace detail

// Cold: the compiler lays each statement's call out of the straight path, so
// a statement below the maximum costs its comparison and no taken branch.
// `format` is a compiled format (FMT_COMPILE), which the statement macros
// make: it is checked against the arguments either way, and formatted by
// code made for it when every argument is plain.
template <class Format, class... Args>
[[gnu::cold]] void write(const Site& site, Level level, std::uint32_t line, const Format& format,
                         Args&&... args) noexcept {
  constexpr bool plain = (detail::PlainArgument<std::remove_cvref_t<Args>> && ...);
  try {
    // On the stack: a record of ordinary length allocates nothing, since
    // game threads log too.
    fmt::memory_buffer message;
    if constexpr (plain) {
      fmt::format_to(fmt::appender(message), format, std::forward<Args>(args)...);
    } else {
      fmt::format_to(fmt::appender(message), fmt::format_string<Args...>(static_cast<fmt::string_view>(Format())),
                     std::forward<Args>(args)...);
    }
    const std::size_t size = message.size();
    const bool c_string = std::memchr(message.data(), '\0', size) == nullptr;
    message.push_back('\0');
    dispatch(Record{level, site.target, site.module_path, site.file, line, {message.data(), size}, c_string});
  } catch (...) {
    // Formatting can only fail for want of memory; a lost line is all it costs.
  }
}

}  // namespace velloc::log

// A statement's format, a string literal, is compiled (FMT_COMPILE): checked
// against the arguments when the code is compiled and, for plain arguments,
// formatted by code made for it, with nothing parsed at run time.
#define VELLOC_LOG(site, level, ...) VELLOC_LOG_AT_LINE(site, level, __LINE__, __VA_ARGS__)

// The same, naming the line a record gives: for helpers that log on behalf of
// their caller.
#define VELLOC_LOG_AT_LINE(site, level, line, format, ...)                                           \
  do {                                                                                               \
    if (::velloc::log::enabled(level)) {                                                             \
      ::velloc::log::write((site), (level), (line), FMT_COMPILE(format) __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                                \
  } while (false)

#define VELLOC_ERROR(site, ...) VELLOC_LOG(site, ::velloc::log::Level::Error, __VA_ARGS__)
#define VELLOC_WARN(site, ...) VELLOC_LOG(site, ::velloc::log::Level::Warn, __VA_ARGS__)
#define VELLOC_INFO(site, ...) VELLOC_LOG(site, ::velloc::log::Level::Info, __VA_ARGS__)
#define VELLOC_DEBUG(site, ...) VELLOC_LOG(site, ::velloc::log::Level::Debug, __VA_ARGS__)
#define VELLOC_TRACE(site, ...) VELLOC_LOG(site, ::velloc::log::Level::Trace, __VA_ARGS__)
