// The terminal's writer: callers never wait on the output, which keeps
// their order.

#include "terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

namespace {

using namespace std::chrono_literals;

// An output that holds the writer until the test lets it go, as a slow
// terminal does.
class HeldOutput {
 public:
  sim::Terminal::Output output() {
    return [this](std::string_view text) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return released_; });
      text_ += text;
    };
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  std::string text_;
};

fakes::LogLine record(std::int32_t level, std::string message) {
  return {level, 0, std::move(message), "corvane::bots", "src\\bots\\mod", 1, 1};
}

TEST(TerminalWriter, LoggingReturnsWhileTheOutputIsHeldAndTheOrderStays) {
  HeldOutput held;
  sim::Terminal terminal(held.output());
  auto logging = std::async(std::launch::async, [&] {
    terminal.log(record(2, "first"));
    terminal.note("a note between");
    for (int i = 0; i < 1000; ++i) terminal.log(record(3, "record " + std::to_string(i)));
    terminal.line("last");
  });
  ASSERT_EQ(logging.wait_for(10s), std::future_status::ready) << "a caller waited on the held output";
  EXPECT_EQ(held.text(), "");

  held.release();
  terminal.flush();
  const std::string text = held.text();
  ASSERT_TRUE(text.starts_with("00:00:00.000 INFO  corvane::bots  first\n-- a note between\n")) << text;
  std::size_t at = 0;
  for (int i = 0; i < 1000; ++i) {
    const std::size_t next = text.find("00:00:00.000 WARN  corvane::bots  record " + std::to_string(i) + "\n", at);
    ASSERT_NE(next, std::string::npos) << "record " << i << " is missing or out of order";
    at = next;
  }
  EXPECT_TRUE(text.ends_with("record 999\nlast\n"));
}

TEST(TerminalWriter, OffATerminalThereIsNoStatusLineAndNoColour) {
  std::string text;
  sim::Terminal terminal([&](std::string_view batch) { text += batch; });
  terminal.status("waiting");
  terminal.log(record(4, "an error"));
  terminal.heading("part two");
  terminal.prompt();
  terminal.flush();
  EXPECT_EQ(text, "00:00:00.000 ERROR corvane::bots  an error\n\n== part two\n] ");
}

TEST(TerminalWriter, AfterCloseLogRecordsAreDroppedAndTheServersLinesPrintAtOnce) {
  std::string text;
  sim::Terminal terminal([&](std::string_view batch) { text += batch; });
  terminal.log(record(2, "before"));
  terminal.close();
  EXPECT_EQ(text, "00:00:00.000 INFO  corvane::bots  before\n");
  terminal.log(record(2, "after"));
  terminal.note("stopped");
  EXPECT_EQ(text, "00:00:00.000 INFO  corvane::bots  before\n-- stopped\n");
}

}  // namespace
