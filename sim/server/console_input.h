#pragma once

// Console lines from standard input, read on a thread of their own so that
// the server can stop while nobody types. The reader keeps a bounded queue:
// when it is full the reader stops reading, so a pipe pushes back on its
// writer and the server does not grow with what is piped in.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <streambuf>
#include <string>

namespace sim {

class ConsoleInput {
 public:
  // Lines read and not yet taken, at most.
  static constexpr std::size_t max_queued_lines = 256;
  // A line longer than this is read to its end but not kept.
  static constexpr std::size_t max_line_bytes = 64 * 1024;

  // Reads `source` line by line on a thread of its own; nothing when the
  // thread could not start. The thread keeps the source and the queue alive
  // for as long as it runs: it may still be inside a read when this object
  // is destroyed, and ends at its next line.
  static std::optional<ConsoleInput> start(std::shared_ptr<std::streambuf> source);
  static std::optional<ConsoleInput> start_standard_input();

  ConsoleInput(ConsoleInput&&) noexcept = default;
  ConsoleInput& operator=(ConsoleInput&&) noexcept = default;
  ~ConsoleInput();

  // A line (without its '\n'); a line longer than max_line_bytes, of which
  // nothing is kept; the end of the input; or none within `timeout`.
  enum class Result { Line, TooLong, End, Timeout };
  Result next(std::string& line, std::chrono::milliseconds timeout);

 private:
  struct Queue;
  explicit ConsoleInput(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

  std::shared_ptr<Queue> queue_;
};

}  // namespace sim
