// The terminal's writer: callers never wait on the output, which keeps
// their order; a record that finds the log's bound full is dropped and
// counted in place, the server's own lines never; text that is not the
// plugin's is escaped; an output that has gone ends the writer.

#include "terminal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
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
      writing_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return released_; });
      text_ += text;
      return true;
    };
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  // Until the writer is inside the output with what it took.
  void wait_until_writing() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return writing_; });
  }

  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool writing_ = false;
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
  ASSERT_TRUE(terminal.flush(10s));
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

// The records of a full queue are dropped, not waited for; the output says
// how many where they are missing, and what comes after prints after it.
TEST(TerminalWriter, AFullQueueDropsRecordsAndCountsThemWhereTheyAreMissing) {
  HeldOutput held;
  sim::Terminal terminal(held.output());
  constexpr int records = 30'000;  // about 3 MB, past the queue's bound
  auto logging = std::async(std::launch::async, [&] {
    for (int i = 0; i < records; ++i) terminal.log(record(2, "record " + std::to_string(i)));
  });
  ASSERT_EQ(logging.wait_for(10s), std::future_status::ready) << "a caller waited for room in the queue";
  held.release();
  ASSERT_TRUE(terminal.flush(10s));
  terminal.line("after the gap");
  ASSERT_TRUE(terminal.flush(10s));

  const std::string text = held.text();
  std::smatch gap;
  ASSERT_TRUE(std::regex_search(text, gap,
                                std::regex("record (\\d+)\n-- ([\\d,]+) records not shown: the terminal "
                                           "fell behind\nafter the gap\n$")))
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 500));
  const int last_shown = std::stoi(gap[1]);
  const int dropped = std::stoi(std::regex_replace(gap[2].str(), std::regex(","), ""));
  EXPECT_GT(dropped, 1000) << "the count is grouped by thousands: " << gap[2];
  EXPECT_EQ(last_shown + 1 + dropped, records) << "the shown records are the first ones, each once";
  for (const int i : {0, last_shown / 2, last_shown}) {
    EXPECT_NE(text.find("corvane::bots  record " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
}

// The bound is in bytes: a record larger than the whole queue prints when
// it finds the queue empty, and the next one does not wait for it.
TEST(TerminalWriter, TheBoundIsInBytesAndALargeRecordStillPrints) {
  HeldOutput held;
  sim::Terminal terminal(held.output());
  const std::string large(2 << 20, 'x');
  terminal.line("first");
  held.wait_until_writing();
  auto logging = std::async(std::launch::async, [&] {
    terminal.log(record(2, large));
    terminal.log(record(2, large));
    terminal.log(record(2, "small"));
  });
  ASSERT_EQ(logging.wait_for(10s), std::future_status::ready);
  held.release();
  ASSERT_TRUE(terminal.flush(10s));
  EXPECT_EQ(held.text(), "first\n00:00:00.000 INFO  corvane::bots  " + large +
                             "\n-- 2 records not shown: the terminal fell behind\n");
}

// A flood of records fills the log's bound, never the room of the server's
// own lines: the reply to a console line prints after the gap.
TEST(TerminalWriter, TheServersOwnLinesAreNeverDroppedWithTheLog) {
  HeldOutput held;
  sim::Terminal terminal(held.output());
  for (int i = 0; i < 30'000; ++i) terminal.log(record(2, "record " + std::to_string(i)));
  terminal.echo("status");
  terminal.line("plugin   plugins/corvane.dll");
  terminal.log(record(2, "dropped too"));
  held.release();
  ASSERT_TRUE(terminal.flush(10s));
  const std::string text = held.text();
  EXPECT_TRUE(std::regex_search(text, std::regex("record \\d+\n-- [\\d,]+ records not shown: the terminal fell behind\n"
                                                 "\\] status\nplugin   plugins/corvane.dll\n"
                                                 "-- 1 record not shown: the terminal fell behind\n$")))
      << text.substr(text.size() - std::min<std::size_t>(text.size(), 500));
}

// The server's own lines have a bound of their own that their callers
// never wait for (the game thread prints replies too): the console waits
// for room before its next line, until the writer has taken them or the
// terminal is hurried to its end.
TEST(TerminalWriter, TheConsoleWaitsForRoomForTheServersOwnLines) {
  for (const bool hurried : {false, true}) {
    SCOPED_TRACE(hurried ? "hurried" : "written");
    HeldOutput held;
    sim::Terminal terminal(held.output());
    const std::string reply(64 << 10, 'r');
    auto printing = std::async(std::launch::async, [&] {
      for (int i = 0; i < 20; ++i) terminal.line(reply);
    });
    ASSERT_EQ(printing.wait_for(10s), std::future_status::ready) << "a caller waited for room";
    auto waiting = std::async(std::launch::async, [&] { terminal.wait_for_room(); });
    EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout) << "20 replies of 64 KiB fit the bound";
    hurried ? terminal.hurry(10s) : held.release();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    held.release();
    ASSERT_TRUE(terminal.flush(10s));
    EXPECT_EQ(held.text().size(), 20 * (reply.size() + 1)) << "every reply printed";
  }
}

// Every text but the plugin's records is escaped as the plugin escapes a
// player's name, line by line; a record's message prints as the plugin
// wrote it.
TEST(TerminalWriter, TheServersOwnTextIsEscapedAsThePluginEscapesANameLineByLine) {
  std::string text;
  sim::Terminal terminal([&](std::string_view batch) {
    text += batch;
    return true;
  });
  terminal.line("Evil\x1b[2J connected in slot 2");
  terminal.line(" slot  name\n    0  Rtl\u202eNeh\u2066\u200f\n    1  Sep\u2028\u2029\u0085\xff\xfe");
  terminal.note("bad\x07");
  terminal.echo("connect \x1b]0;title\x07");
  terminal.heading("part\rtwo");
  terminal.log(record(2, "spawned a bot : Evil\\x1b[2J"));
  ASSERT_TRUE(terminal.flush(10s));
  EXPECT_EQ(text,
            "Evil\\x1b[2J connected in slot 2\n"
            " slot  name\n    0  Rtl\\u202eNeh\\u2066\\u200f\n    1  Sep\\u2028\\u2029\\u0085\ufffd\ufffd\n"
            "-- bad\\x07\n"
            "] connect \\x1b]0;title\\x07\n"
            "\n== part\\x0dtwo\n"
            "00:00:00.000 INFO  corvane::bots  spawned a bot : Evil\\x1b[2J\n");
}

TEST(TerminalWriter, AnOutputThatHasGoneEndsTheWriterAndIsToldOnce) {
  int writes = 0;
  sim::Terminal terminal([&](std::string_view) {
    ++writes;
    return false;
  });
  std::promise<void> lost;
  int lost_calls = 0;
  terminal.on_output_lost([&] {
    if (++lost_calls == 1) lost.set_value();
  });
  terminal.line("nobody reads this");
  ASSERT_EQ(lost.get_future().wait_for(10s), std::future_status::ready);
  for (int i = 0; i < 100; ++i) terminal.log(record(2, "dropped"));
  EXPECT_TRUE(terminal.flush(10s)) << "nobody waits for an output that has gone";
  terminal.close(10s);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(lost_calls, 1);
}

// Closing waits for the output at most its limit, or less once hurried
// (an end from outside); what has not printed by then is counted, and the
// output ends with a whole line.
TEST(TerminalWriter, CloseWaitsAtMostItsLimitAndCountsWhatIsLeft) {
  struct Case {
    std::chrono::milliseconds limit;
    bool hurried;
  };
  for (const Case& c : {Case{300ms, false}, Case{600s, true}}) {
    SCOPED_TRACE(c.hurried ? "hurried" : "its limit");
    HeldOutput held;
    sim::Terminal terminal(held.output());
    terminal.line("first");
    held.wait_until_writing();
    for (int i = 0; i < 10; ++i) terminal.log(record(2, "queued"));
    auto closing = std::async(std::launch::async, [&] { terminal.close(c.limit); });
    if (c.hurried) terminal.hurry(100ms);
    ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
    terminal.note("stopped");
    held.release();
    ASSERT_TRUE(terminal.flush(10s));
    EXPECT_EQ(held.text(), "first\n-- 10 records not shown: the terminal fell behind\n-- stopped\n");
  }
}

TEST(TerminalWriter, OffATerminalThereIsNoStatusLineAndNoColour) {
  std::string text;
  sim::Terminal terminal([&](std::string_view batch) {
    text += batch;
    return true;
  });
  terminal.status("waiting");
  terminal.log(record(4, "an error"));
  terminal.heading("part two");
  terminal.prompt();
  ASSERT_TRUE(terminal.flush(10s));
  EXPECT_EQ(text, "00:00:00.000 ERROR corvane::bots  an error\n\n== part two\n] ");
}

TEST(TerminalWriter, AfterCloseLogRecordsAreDroppedAndTheServersLinesStillPrint) {
  std::string text;
  sim::Terminal terminal([&](std::string_view batch) {
    text += batch;
    return true;
  });
  terminal.log(record(2, "before"));
  terminal.close(10s);
  EXPECT_EQ(text, "00:00:00.000 INFO  corvane::bots  before\n");
  terminal.log(record(2, "after"));
  terminal.note("stopped");
  ASSERT_TRUE(terminal.flush(10s));
  EXPECT_EQ(text, "00:00:00.000 INFO  corvane::bots  before\n-- stopped\n");
}

}  // namespace
