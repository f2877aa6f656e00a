#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

// Fatal failures: a broken invariant, a failed assertion or a required value
// that is missing. One routine reports the failure, then the operation is
// abandoned by throwing FatalFailure, which every boundary where the host or
// the game calls in catches (contain): nothing unwinds into host or game code.

namespace velloc {

struct FailureLocation {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct FailureInfo {
  std::optional<std::string_view> message;
  std::optional<FailureLocation> location;
};

using ReportRoutine = void (*)(const FailureInfo&) noexcept;

// Replaces the process-wide report routine. Until the first call failures are
// reported nowhere.
void set_report_routine(ReportRoutine routine) noexcept;
void report_failure(const FailureInfo& info) noexcept;

// Thrown only by fail(), after the report; deliberately not a std::exception.
class FatalFailure final {
 public:
  explicit FatalFailure(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void fail(std::string message, std::source_location location = std::source_location::current());

// Runs `body` at a boundary where the host or the game called in: a fatal
// failure ends the body and returns; any other exception is reported as a
// fatal failure first.
template <class Body>
void contain(Body&& body) noexcept {
  try {
    std::forward<Body>(body)();
  } catch (const FatalFailure&) {
    // Already reported.
  } catch (const std::exception& error) {
    report_failure({error.what(), std::nullopt});
  } catch (...) {
    report_failure({std::nullopt, std::nullopt});
  }
}

}  // namespace velloc
