#pragma once

// For tests: a host log function that keeps every record it receives.

#include <cstdint>
#include <string>
#include <vector>

#include "velloc/tslog.h"

namespace velloc::testing {

struct CapturedRecord {
  std::int32_t level;
  std::uint64_t timestamp;
  std::string message;
  std::string module_path;
  std::string file;
  std::uint32_t line;
  std::uint32_t plugin_handle;
};

class CapturedLog {
 public:
  static LogMessageFn log_message() noexcept;
  static std::vector<CapturedRecord> records();
  static std::vector<std::string> messages();
  static void clear();
};

}  // namespace velloc::testing
