#include "velloc/testing/captured_log.h"

#include <mutex>

namespace velloc::testing {
namespace {

std::mutex& records_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

std::vector<CapturedRecord>& stored_records() {
  static auto* const records = new std::vector<CapturedRecord>;
  return *records;
}

void PLATFORM_MSABI keep(const HostLogRecord* record) {
  std::lock_guard lock(records_mutex());
  stored_records().push_back({record->level, record->timestamp, record->message, record->module_path, record->file,
                              record->line, record->plugin_handle});
}

}  // namespace

LogMessageFn CapturedLog::log_message() noexcept { return &keep; }

std::vector<CapturedRecord> CapturedLog::records() {
  std::lock_guard lock(records_mutex());
  return stored_records();
}

std::vector<std::string> CapturedLog::messages() {
  std::vector<std::string> messages;
  for (const CapturedRecord& record : records()) messages.push_back(record.message);
  return messages;
}

void CapturedLog::clear() {
  std::lock_guard lock(records_mutex());
  stored_records().clear();
}

}  // namespace velloc::testing
