/*
 * Reports a fatal failure through a routine that can be replaced at run time, then throws it as
 * FatalFailure. Until a routine is set, reports go nowhere but the exception is still thrown.
 */
#include "velloc/fatal.h"

#include <atomic>

namespace velloc {
namespace {

void report_nowhere(const FailureInfo&) noexcept {}

constinit std::atomic<ReportRoutine> report_routine{&report_nowhere};

}  // namespace

// The release store pairs with the acquire load in report_failure, so the reporting thread sees
// what was set up before the routine was installed.
void set_report_routine(ReportRoutine routine) noexcept { report_routine.store(routine, std::memory_order_release); }

void report_failure(const FailureInfo& info) noexcept { report_routine.load(std::memory_order_acquire)(info); }

void fail(std::string message, std::source_location location) {
  // The report comes first because it uses the message, which the throw then moves from.
  report_failure({message, FailureLocation{location.file_name(), location.line(), location.column()}});
  throw FatalFailure(std::move(message));
}

}  // namespace velloc
