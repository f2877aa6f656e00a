// The console's input reader: lines in order, a line too long to keep, a
// queue that stops the reading when it is full, and a reader thread that
// ends and lets go of its input.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "console_input.h"

namespace sim {
namespace {

using namespace std::chrono_literals;
using Result = ConsoleInput::Result;

constexpr auto patience = 10s;

// Whether the reader thread has let go of its input within `patience`.
bool released(const std::weak_ptr<std::streambuf>& source) {
  for (const auto deadline = std::chrono::steady_clock::now() + patience; !source.expired();) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ConsoleInput, HandsOverEachLineInOrderThenTheEndAndLetsGoOfTheInput) {
  const std::string too_long(ConsoleInput::max_line_bytes + 1, 'x');
  const std::string longest(ConsoleInput::max_line_bytes, 'y');
  auto source = std::make_shared<std::stringbuf>("status\n\nwait 10\r\n" + too_long + "\n" + longest + "\nlast");
  const std::weak_ptr<std::streambuf> watched = source;
  {
    auto input = ConsoleInput::start(std::move(source));
    ASSERT_TRUE(input);
    const struct {
      Result result;
      std::string line;
    } expected[] = {
        {Result::Line, "status"}, {Result::Line, ""},     {Result::Line, "wait 10\r"}, {Result::TooLong, ""},
        {Result::Line, longest},  {Result::Line, "last"}, {Result::End, ""},           {Result::End, ""},
    };
    for (const auto& step : expected) {
      std::string line;
      EXPECT_EQ(input->next(line, patience), step.result);
      EXPECT_EQ(line, step.line);
    }
  }
  EXPECT_TRUE(released(watched));
}

// "status\n" without end, one line per refill. Every refill is the reader
// beginning a line, and a bounded reader begins one only while the queue
// has room for it.
class EndlessLines : public std::streambuf {
 public:
  void took_one() {
    std::lock_guard lock(mutex_);
    ++taken_;
  }
  // Waits until the reader has begun `count` lines.
  bool wait_until_begun(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return begun_ >= count; });
  }

 protected:
  int_type underflow() override {
    {
      std::lock_guard lock(mutex_);
      EXPECT_LE(begun_, taken_ + ConsoleInput::max_queued_lines) << "the reader read past a full queue";
      ++begun_;
    }
    changed_.notify_all();
    setg(line_, line_, line_ + sizeof line_);
    return traits_type::to_int_type(line_[0]);
  }

 private:
  char line_[7] = {'s', 't', 'a', 't', 'u', 's', '\n'};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t begun_ = 0;
  std::size_t taken_ = 0;
};

TEST(ConsoleInput, StopsReadingWhileTheQueueIsFullAndEndsWhenNobodyTakesLines) {
  auto source = std::make_shared<EndlessLines>();
  const std::weak_ptr<std::streambuf> watched = source;
  EndlessLines& lines = *source;
  {
    auto input = ConsoleInput::start(std::move(source));
    ASSERT_TRUE(input);
    // Nobody takes a line: the reader fills the queue and waits.
    ASSERT_TRUE(lines.wait_until_begun(ConsoleInput::max_queued_lines));
    for (std::size_t i = 0; i < 3 * ConsoleInput::max_queued_lines; ++i) {
      std::string line;
      ASSERT_EQ(input->next(line, patience), Result::Line);
      EXPECT_EQ(line, "status");
      lines.took_one();
    }
    ASSERT_TRUE(lines.wait_until_begun(4 * ConsoleInput::max_queued_lines));
  }
  // Gone: the reader waiting for room ends without another line.
  EXPECT_TRUE(released(watched));
}

}  // namespace
}  // namespace sim
