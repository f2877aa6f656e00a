/*
 * Hands each logged record to the current receiver, then sleeps for the set delay. Both settings
 * are process-wide and can change while records arrive: a mutex guards the receiver, an atomic
 * holds the delay.
 */
#include "fakes/host_log.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace fakes {
namespace {

using velloc::HostLevel;

std::atomic<std::int64_t> delay_ms{0};

struct Receiving {
  std::mutex mutex;
  // Shared, so a record goes to the receiver it was logged under even while
  // another thread replaces it.
  std::shared_ptr<const HostLog::Receiver> receiver;
};

Receiving& receiving() {
  static Receiving* const instance = new Receiving;  // outlives every plugin thread
  return *instance;
}

void PLATFORM_MSABI log_record(const velloc::HostLogRecord* record) {
  std::shared_ptr<const HostLog::Receiver> current;
  {
    // Held only for the copy, so a receiver can itself log or replace the receiver without
    // deadlocking.
    std::lock_guard lock(receiving().mutex);
    current = receiving().receiver;
  }
  if (current) {
    (*current)(LogLine::of(*record));
  }
  const std::int64_t delay = delay_ms.load(std::memory_order_relaxed);
  // No lock is held here, so the delay blocks only the calling thread.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
}

constexpr std::string_view level_name(std::int32_t level) {
  switch (static_cast<HostLevel>(level)) {
    case HostLevel::Error: return "ERROR";
    case HostLevel::Warn: return "WARN";
    case HostLevel::Info: return "INFO";
    case HostLevel::Debug: return "DEBUG";
    case HostLevel::Trace: return "TRACE";
  }
  return "?";
}

}  // namespace

velloc::LogMessageFn HostLog::log_message() noexcept { return &log_record; }

void HostLog::set_receiver(Receiver next) {
  // An empty function becomes a null pointer, which log_record skips; calling it would throw. The
  // replaced receiver may still be running on another thread after this returns, so whatever it
  // refers to must outlive that call.
  auto shared = next ? std::make_shared<const Receiver>(std::move(next)) : nullptr;
  std::lock_guard lock(receiving().mutex);
  receiving().receiver = std::move(shared);
}

void HostLog::set_delay(std::chrono::milliseconds delay) { delay_ms.store(delay.count(), std::memory_order_relaxed); }

std::string HostLog::time_text(std::uint64_t timestamp) {
  const auto time = std::chrono::system_clock::time_point(std::chrono::milliseconds(timestamp));
  // 3723004 gives "01:02:03.004": 3723 whole seconds, then the remainder 4 padded to three digits.
  return fmt::format("{:%H:%M:%S}.{:03}", fmt::gmtime(std::chrono::system_clock::to_time_t(time)), timestamp % 1000);
}

std::string_view HostLog::level_text(std::int32_t level) { return level_name(level); }

}  // namespace fakes
