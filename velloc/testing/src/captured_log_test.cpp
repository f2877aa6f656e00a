// The capture keeps what its limit lets it keep, and shows every record to
// its observer whatever it keeps.

#include "velloc/testing/captured_log.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using velloc::testing::CapturedLog;
using velloc::testing::CapturedRecord;

// Sends a record through the same function pointer a host would hand out, with only the message
// varying.
void log(const char* message) {
  const velloc::HostLogRecord record{2, 0, message, "velloc::test", "src\\test", 1, 0, 7, 0};
  CapturedLog::log_message()(&record);
}

class Capture : public ::testing::Test {
 protected:
  // The capture outlives each test, so a leftover limit or record would leak into the next one.
  // The observer goes too, since it may hold a reference to a local of the finished test.
  void TearDown() override {
    CapturedLog::set_observer(nullptr);
    CapturedLog::keep_latest(std::nullopt);
    CapturedLog::clear();
  }
};

TEST_F(Capture, KeepsWhatItsLimitLetsItKeep) {
  struct Case {
    std::optional<std::size_t> limit;
    std::vector<std::string> kept;
  };
  // With a limit of 2, logging c drops a and logging d drops b, leaving c and d.
  const Case cases[] = {
      {std::nullopt, {"a", "b", "c", "d"}},
      {2, {"c", "d"}},
      {0, {}},
  };
  for (const Case& c : cases) {
    CapturedLog::clear();
    CapturedLog::keep_latest(c.limit);
    std::vector<std::string> observed;
    // Replaces the previous round's observer before anything is logged, as that one refers to a
    // vector already destroyed.
    CapturedLog::set_observer([&](const CapturedRecord& record) { observed.push_back(record.message); });
    for (const char* message : {"a", "b", "c", "d"}) log(message);
    EXPECT_EQ(CapturedLog::messages(), c.kept) << "limit " << c.limit.value_or(999);
    // All four are expected even at limit 0, where nothing is kept.
    EXPECT_EQ(observed, (std::vector<std::string>{"a", "b", "c", "d"}));
  }
}

TEST_F(Capture, ALowerLimitLetsTheOldestGoAtOnce) {
  for (const char* message : {"a", "b", "c"}) log(message);
  // Trims right away: a and b go without another record being logged.
  CapturedLog::keep_latest(1);
  EXPECT_EQ(CapturedLog::messages(), std::vector<std::string>{"c"});
}

TEST_F(Capture, ANullTextIsKeptEmpty) {
  // Built by hand because log() always supplies a module path and a file.
  const velloc::HostLogRecord record{3, 5, nullptr, nullptr, nullptr, 0, 0, 7, 0};
  CapturedLog::log_message()(&record);
  const auto records = CapturedLog::records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "");
  EXPECT_EQ(records[0].module_path, "");
  EXPECT_EQ(records[0].plugin_handle, 7u);
}

}  // namespace
