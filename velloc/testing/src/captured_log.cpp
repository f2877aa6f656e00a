/*
 * Captures host log records in one process-wide store. The host calls keep(), which copies the
 * record, shows the copy to the observer and then stores it; the static methods read or change the
 * same store under its mutex.
 */
#include "velloc/testing/captured_log.h"

#include <deque>
#include <memory>
#include <mutex>

namespace velloc::testing {
namespace {

struct Capture {
  std::mutex mutex;
  std::deque<CapturedRecord> records;
  std::optional<std::size_t> limit;
  // Shared, so a record shows to the observer it was logged under even
  // while another thread replaces it.
  std::shared_ptr<const CapturedLog::Observer> observer;
};

Capture& capture() {
  static Capture* const instance = new Capture;  // outlives every plugin thread
  return *instance;
}

// The caller holds the mutex. With a limit of 2 and five records, the three oldest go.
void trim_locked(Capture& c) {
  if (!c.limit) return;
  while (c.records.size() > *c.limit) c.records.pop_front();
}

void PLATFORM_MSABI keep(const HostLogRecord* record) {
  CapturedRecord kept = CapturedRecord::of(*record);
  Capture& c = capture();
  std::shared_ptr<const CapturedLog::Observer> observer;
  {
    // Only the pointer is copied under the lock. The mutex is not recursive, so an observer that
    // calls records() or clear() would deadlock if it were still held.
    std::lock_guard lock(c.mutex);
    observer = c.observer;
  }
  if (observer) (*observer)(kept);
  std::lock_guard lock(c.mutex);
  // Without a limit this comparison is false, so the record is kept.
  if (c.limit == std::size_t{0}) return;
  c.records.push_back(std::move(kept));
  trim_locked(c);
}

}  // namespace

LogMessageFn CapturedLog::log_message() noexcept { return &keep; }

std::vector<CapturedRecord> CapturedLog::records() {
  std::lock_guard lock(capture().mutex);
  return {capture().records.begin(), capture().records.end()};
}

std::vector<std::string> CapturedLog::messages() {
  std::vector<std::string> messages;
  for (const CapturedRecord& record : records()) messages.push_back(record.message);
  return messages;
}

void CapturedLog::clear() {
  std::lock_guard lock(capture().mutex);
  capture().records.clear();
}

void CapturedLog::keep_latest(std::optional<std::size_t> count) {
  std::lock_guard lock(capture().mutex);
  capture().limit = count;
  trim_locked(capture());
}

// Another thread may still be running the previous observer when this returns.
void CapturedLog::set_observer(Observer observer) {
  auto shared = observer ? std::make_shared<const Observer>(std::move(observer)) : nullptr;
  std::lock_guard lock(capture().mutex);
  capture().observer = std::move(shared);
}

}  // namespace velloc::testing
