#pragma once

// A host log function that keeps the records it receives and shows each one
// to an observer: the one capture of the tests and of the simulated host.
// log_message is a plain function pointer, so the capture is one per process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velloc/tslog.h"

namespace velloc::testing {

using CapturedRecord = velloc::KeptHostLogRecord;

class CapturedLog {
 public:
  using Observer = std::function<void(const CapturedRecord&)>;

  static LogMessageFn log_message() noexcept;
  // The records kept since the last clear: every one, unless a limit is set.
  static std::vector<CapturedRecord> records();
  static std::vector<std::string> messages();
  static void clear();

  // From now on keeps only the latest `count` records (none for 0), so that
  // a host that logs for hours stays in bounded memory; nothing: every one.
  static void keep_latest(std::optional<std::size_t> count);
  // Runs `observer` on the logging thread for every record, before it is
  // kept, outside the capture's lock; null removes it.
  static void set_observer(Observer observer);
};

}  // namespace velloc::testing
