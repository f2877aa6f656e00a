#include "console_input.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <utility>

#include "platform/detached_thread.h"

namespace sim {
namespace {

enum class Read { Line, TooLong, End };

// Up to the next '\n' or the end of `source`, keeping at most
// max_line_bytes of it in `line`.
Read read_line(std::streambuf& source, std::string& line) {
  using Traits = std::streambuf::traits_type;
  line.clear();
  std::size_t length = 0;
  for (auto c = source.sbumpc(); !Traits::eq_int_type(c, Traits::eof()); c = source.sbumpc()) {
    if (Traits::to_char_type(c) == '\n') return length > ConsoleInput::max_line_bytes ? Read::TooLong : Read::Line;
    if (++length <= ConsoleInput::max_line_bytes) line.push_back(Traits::to_char_type(c));
  }
  if (length == 0) return Read::End;
  return length > ConsoleInput::max_line_bytes ? Read::TooLong : Read::Line;
}

}  // namespace

struct ConsoleInput::Queue {
  explicit Queue(std::shared_ptr<std::streambuf> from) : source(std::move(from)) {}

  std::shared_ptr<std::streambuf> source;  // the reader thread's alone
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::optional<std::string>> lines;  // nothing for a line too long to keep
  bool ended = false;                            // the reader has read its last line
  bool closed = false;                           // nobody takes lines any more

  // False once nobody takes lines.
  bool wait_for_room() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return closed || lines.size() < max_queued_lines; });
    return !closed;
  }

  void push(std::optional<std::string> line) {
    {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    }
    changed.notify_all();
  }

  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
  }

  // Room first, then the read: a full queue leaves the rest in the pipe.
  void read_all() {
    std::string line;
    while (wait_for_room()) {
      const Read read = read_line(*source, line);
      if (read == Read::End) return;
      push(read == Read::TooLong ? std::nullopt : std::optional<std::string>(std::move(line)));
    }
  }

  static void run(void* argument) noexcept {
    const std::unique_ptr<std::shared_ptr<Queue>> handed(static_cast<std::shared_ptr<Queue>*>(argument));
    const std::shared_ptr<Queue> queue = std::move(*handed);
    try {
      queue->read_all();
    } catch (...) {
      // An input that fails to read ends like one that ends.
    }
    queue->end();
  }
};

std::optional<ConsoleInput> ConsoleInput::start(std::shared_ptr<std::streambuf> source) {
  auto queue = std::make_shared<Queue>(std::move(source));
  auto handed = std::make_unique<std::shared_ptr<Queue>>(queue);
  if (!platform::start_detached_thread(&Queue::run, handed.get())) return std::nullopt;
  handed.release();
  return ConsoleInput(std::move(queue));
}

std::optional<ConsoleInput> ConsoleInput::start_standard_input() {
  // std::cin's buffer lives as long as the process; nothing to release.
  return start(std::shared_ptr<std::streambuf>(std::cin.rdbuf(), [](std::streambuf*) {}));
}

ConsoleInput::~ConsoleInput() {
  if (!queue_) return;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
  }
  queue_->changed.notify_all();
}

ConsoleInput::Result ConsoleInput::next(std::string& line, std::chrono::milliseconds timeout) {
  Queue& queue = *queue_;
  std::unique_lock lock(queue.mutex);
  if (!queue.changed.wait_for(lock, timeout, [&] { return !queue.lines.empty() || queue.ended; })) {
    return Result::Timeout;
  }
  if (queue.lines.empty()) return Result::End;
  std::optional<std::string> front = std::move(queue.lines.front());
  queue.lines.pop_front();
  lock.unlock();
  queue.changed.notify_all();
  if (!front) return Result::TooLong;
  line = std::move(*front);
  return Result::Line;
}

}  // namespace sim
