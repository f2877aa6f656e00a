#include "velloc/tslog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>

#include "velloc/fatal.h"
#include "velloc/log.h"
#include "velloc/testing/captured_log.h"

namespace {

using velloc::testing::CapturedLog;
using velloc::testing::CapturedRecord;

constexpr std::uint32_t test_plugin_handle = 0x5EED;
constexpr velloc::log::Site root_site{"corvane", "src\\lib"};

// Cuts to whole milliseconds just as millis_since_epoch does, so a timestamp taken between two
// calls cannot fall below the first merely through rounding.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class HostSinkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Runs before the first test. False here would mean that a sink was already set, and the tests
    // below would not be reading from this one.
    ASSERT_TRUE(velloc::tslog::install_log_sink(CapturedLog::log_message(), test_plugin_handle));
  }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The initialiser of
// this variable is what registers it, ahead of the test run.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new HostSinkEnvironment);

class HostSink : public ::testing::Test {
 protected:
  void SetUp() override { CapturedLog::clear(); }
};

TEST_F(HostSink, DeliversLevelModulePathFileLineHandleAndTime) {
  const std::uint64_t before = now_ms();
  // Has to stay directly above the VELLOC_INFO statement, whose line number it predicts.
  const std::uint32_t line = __LINE__ + 1;
  VELLOC_INFO(root_site, "hello {}", 7);
  VELLOC_WARN(root_site, "careful");
  VELLOC_ERROR(root_site, "broken");
  const std::uint64_t after = now_ms();

  const auto records = CapturedLog::records();
  ASSERT_EQ(records.size(), 3u);
  const CapturedRecord& info = records[0];
  EXPECT_EQ(info.message, "hello 7");
  // Levels are written as plain numbers, because that is what the host receives: 2, 3 and 4 for
  // Info, Warn and Error.
  EXPECT_EQ(info.level, 2);
  EXPECT_EQ(info.module_path, "corvane");
  EXPECT_EQ(info.file, "src\\lib");
  EXPECT_EQ(info.line, line);
  EXPECT_EQ(info.plugin_handle, test_plugin_handle);
  EXPECT_GE(info.timestamp, before);
  EXPECT_LE(info.timestamp, after);
  EXPECT_EQ(records[1].level, 3);
  EXPECT_EQ(records[2].level, 4);
}

// Counts how often its formatter runs, which shows whether a statement formatted its argument at
// all.
struct CountsFormatting {
  static inline int formatted = 0;
};

}  // namespace

// A specialisation of fmt::formatter cannot be declared inside the unnamed namespace, which is why
// that namespace is closed above and opened again below.
template <>
struct fmt::formatter<CountsFormatting> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const CountsFormatting&, Context& context) const {
    ++CountsFormatting::formatted;
    return fmt::formatter<std::string_view>::format("counted", context);
  }
};

namespace {

TEST_F(HostSink, DebugAndTraceAreNeitherFormattedNorDelivered) {
  // The counter is static and StatementsFormatAsFmtDoes raises it too, so without the reset the
  // result would depend on the order of the tests.
  CountsFormatting::formatted = 0;
  VELLOC_DEBUG(root_site, "{}", CountsFormatting{});
  VELLOC_TRACE(root_site, "{}", CountsFormatting{});
  EXPECT_EQ(CountsFormatting::formatted, 0);
  EXPECT_TRUE(CapturedLog::records().empty());

  // The counterpart to the zero above: the same argument in an Info statement does raise the
  // counter, so the zero is not due to a counter that never moves.
  VELLOC_INFO(root_site, "{}", CountsFormatting{});
  EXPECT_EQ(CountsFormatting::formatted, 1);
  EXPECT_EQ(CapturedLog::messages(), std::vector<std::string>{"counted"});
}

TEST_F(HostSink, TextsHoldingNulAreReplacedOneByOne) {
  using namespace std::string_view_literals;
  // Arguments that put a zero byte into the message: strings, a char, and a
  // number written as a char.
  VELLOC_INFO(root_site, "before{}after", "\0"sv);
  // The explicit length 3 keeps the zero byte and the "b"; built from the literal alone, the
  // string would end at "a".
  VELLOC_INFO(root_site, "before{}after", std::string("a\0b", 3));
  VELLOC_INFO(root_site, "before{}after", '\0');
  VELLOC_INFO(root_site, "before{:c}after", 0);
  // Dispatched directly, since a statement would take its module path from root_site. Here the
  // zero byte sits in the module path, while message and file are intact.
  velloc::log::dispatch({velloc::log::Level::Info, "t", "mod\0ule"sv, "src\\lib"sv, 3, "intact"});

  const auto records = CapturedLog::records();
  ASSERT_EQ(records.size(), 5u);
  // In the first four records the message alone holds a zero byte, so path and file must come
  // through unchanged.
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].message, velloc::tslog::c_string_fallback);
    EXPECT_EQ(records[i].module_path, "corvane");
    EXPECT_EQ(records[i].file, "src\\lib");
  }
  EXPECT_EQ(records[4].message, "intact");
  EXPECT_EQ(records[4].module_path, velloc::tslog::c_string_fallback);
  EXPECT_EQ(records[4].file, "src\\lib");
}

// Statements format as fmt::format does, whether their arguments take the
// compiled path (numbers, chars, pointers, strings) or not (ranges, types
// with formatters of their own).
TEST_F(HostSink, StatementsFormatAsFmtDoes) {
  const std::string text = "text";
  const char* c_string = "c string";
  const std::vector<std::string> words{"Alpha", "3"};
  const void* pointer = reinterpret_cast<const void*>(0x1234);
  // Gives "7 0xff   -1 true c 1.50": the width 4 pads -1 with two spaces on the left.
  VELLOC_INFO(root_site, "{} {:#x} {:>4} {} {} {:.2f}", 7, 255, -1, true, 'c', 1.5);
  VELLOC_INFO(root_site, "{} {} {} {}", text, std::string_view(text).substr(1), c_string, pointer);
  // Explicit indexes swap the arguments, so "first" is printed before "second".
  VELLOC_INFO(root_site, "{1} {0}", "second", "first");
  VELLOC_INFO(root_site, "{} {}", words, std::vector<int>{1, 2});
  VELLOC_INFO(root_site, "{} {}", CountsFormatting{}, text);
  VELLOC_INFO(root_site, "no arguments {{}}");

  EXPECT_EQ(CapturedLog::messages(), (std::vector<std::string>{
                                         fmt::format("{} {:#x} {:>4} {} {} {:.2f}", 7, 255, -1, true, 'c', 1.5),
                                         "text ext c string 0x1234",
                                         "first second",
                                         R"(["Alpha", "3"] [1, 2])",
                                         "counted text",
                                         "no arguments {}",
                                     }));
}

// The host gets each text up to its end, whether the sink hands it on as it
// is or copies it: views into longer texts, and texts past the inline sizes.
TEST_F(HostSink, TextsArriveWhole) {
  const std::string long_text(700, 'x');
  const std::string_view line = "module_path_and_more";
  // None of these views is followed by a zero byte: after "module" comes "_path_and_more". A sink
  // that passed data() on without copying would deliver the rest of the literal as well.
  velloc::log::dispatch({velloc::log::Level::Info, "t", line.substr(0, 11), line.substr(0, 3), 3, line.substr(0, 6)});
  velloc::log::dispatch({velloc::log::Level::Info, "t", long_text, long_text, 3, long_text});
  // The same long text as the argument of a statement, so the length is also tried on a message
  // that had to be formatted.
  VELLOC_INFO(root_site, "{}", long_text);

  const auto records = CapturedLog::records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "module");
  EXPECT_EQ(records[0].module_path, "module_path");
  EXPECT_EQ(records[0].file, "mod");
  EXPECT_EQ(records[1].message, long_text);
  EXPECT_EQ(records[1].module_path, long_text);
  EXPECT_EQ(records[1].file, long_text);
  EXPECT_EQ(records[2].message, long_text);
}

TEST_F(HostSink, MissingModulePathFileAndLineArriveAsBlankAndZero) {
  velloc::log::dispatch({velloc::log::Level::Warn, "t", std::nullopt, std::nullopt, std::nullopt, "bare"});
  const auto records = CapturedLog::records();
  ASSERT_EQ(records.size(), 1u);
  // One space, not an empty string, stands for a missing path or file.
  EXPECT_EQ(records[0].module_path, " ");
  EXPECT_EQ(records[0].file, " ");
  EXPECT_EQ(records[0].line, 0u);
}

TEST_F(HostSink, ASecondInstallationFailsButReplacesTheHandle) {
  // The return value is false, yet the handle 99 is already stored, because install_log_sink fills
  // the sink before it asks the facade to accept it.
  EXPECT_FALSE(velloc::tslog::install_log_sink(CapturedLog::log_message(), 99));
  VELLOC_INFO(root_site, "after");
  EXPECT_EQ(CapturedLog::records().at(0).plugin_handle, 99u);
  // Puts the shared handle back for tests that run later; this call fails as well and still has
  // its effect.
  EXPECT_FALSE(velloc::tslog::install_log_sink(CapturedLog::log_message(), test_plugin_handle));
}

TEST(HostSinkClock, MillisecondsSinceTheEpoch) {
  using std::chrono::system_clock;
  EXPECT_EQ(velloc::tslog::millis_since_epoch(system_clock::time_point{}), 0u);
  EXPECT_EQ(velloc::tslog::millis_since_epoch(system_clock::time_point{std::chrono::milliseconds(1'700'000'000'123)}),
            1'700'000'000'123u);
  EXPECT_EQ(velloc::tslog::millis_since_epoch(system_clock::time_point{} - std::chrono::hours(24)), 0u);
  // One millisecond before the epoch is the tightest case: it must give 0 and not wrap round to a
  // huge unsigned value.
  EXPECT_EQ(velloc::tslog::millis_since_epoch(system_clock::time_point{} - std::chrono::milliseconds(1)), 0u);
}

TEST(HostSinkLevels, MapToHostNumbers) {
  using velloc::HostLevel;
  using velloc::log::Level;
  EXPECT_EQ(velloc::tslog::host_level(Level::Error), HostLevel::Error);
  EXPECT_EQ(velloc::tslog::host_level(Level::Warn), HostLevel::Warn);
  EXPECT_EQ(velloc::tslog::host_level(Level::Info), HostLevel::Info);
  // The host has a number for Trace, 0 as checked below, but Debug and Trace records are still not
  // passed to it.
  EXPECT_EQ(velloc::tslog::host_level(Level::Debug), std::nullopt);
  EXPECT_EQ(velloc::tslog::host_level(Level::Trace), std::nullopt);
  EXPECT_EQ(static_cast<int>(HostLevel::Error), 4);
  EXPECT_EQ(static_cast<int>(HostLevel::Trace), 0);
}

// Checks level and module path of each captured record on the way. EXPECT does not stop the
// function, so the caller still gets the lines to compare.
std::vector<std::string> report_lines() {
  std::vector<std::string> lines;
  for (const CapturedRecord& record : CapturedLog::records()) {
    EXPECT_EQ(record.level, 4);
    EXPECT_EQ(record.module_path, "velloc::tslog");
    lines.push_back(record.message);
  }
  return lines;
}

TEST_F(HostSink, AFatalFailureIsReportedInFiveRecordsAndContained) {
  std::uint32_t line = 0;
  velloc::contain([&] {
    // Has to stay directly above the call to fail, whose line the report must name.
    line = __LINE__ + 1;
    velloc::fail("the invariant broke");
    ADD_FAILURE() << "fail returned";
  });
  // Ends after the colon behind the line number. The column is left open, which is why the checks
  // below use starts_with.
  const std::string location = fmt::format("velloc/src/tslog_test.cpp:{}:", line);
  const auto lines = report_lines();
  // ASSERT rather than EXPECT, because the indexes below would read past a shorter vector.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "");
  EXPECT_TRUE(lines[1].starts_with("plugin panicked at " + location)) << lines[1];
  EXPECT_EQ(lines[2], "full message:");
  EXPECT_TRUE(lines[3].starts_with("panicked at 'the invariant broke', " + location)) << lines[3];
  EXPECT_EQ(lines[4], "");
}

TEST_F(HostSink, AFailureWithoutLocationOrMessage) {
  // The first member is the message, the second the location. Without a location the report says
  // "unknown"; without a message the quoted part is dropped.
  velloc::tslog::report_fatal_failure({"no place", std::nullopt});
  velloc::tslog::report_fatal_failure({std::nullopt, velloc::FailureLocation{"src\\lib", 3, 9}});
  const std::vector<std::string> expected{
      "", "plugin panicked at unknown",      "full message:", "panicked at 'no place', unknown", "",
      "", "plugin panicked at src\\lib:3:9", "full message:", "panicked at src\\lib:3:9",        "",
  };
  EXPECT_EQ(report_lines(), expected);
}

TEST_F(HostSink, OtherExceptionsAreReportedAsFatalFailuresToo) {
  velloc::contain([] { throw std::runtime_error("thrown"); });
  velloc::contain([] { throw 5; });
  const auto lines = report_lines();
  // Two reports of five records each, with the description fourth in each: indexes 3 and 5 + 3 =
  // 8. The thrown int carries no text, so its description has no quoted part.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[3], "panicked at 'thrown', unknown");
  EXPECT_EQ(lines[8], "panicked at unknown");
}

}  // namespace
