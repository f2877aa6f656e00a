#pragma once

// What ends a session of corvane-sim from outside: the deadline of
// --seconds, SIGINT or SIGTERM (a console's Ctrl-C or close on Windows),
// and a reader of standard output that has gone away. Each asks the server
// to quit, so that the session ends in order; a server that has not
// stopped within a grace period ends the process, naming what it was busy
// with.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "server.h"

namespace sim {

class SessionEnd {
 public:
  // Exit statuses: a deadline that the server did not stop within the
  // grace; a signal N gives 128 + N, a reader gone that of SIGPIPE.
  static constexpr int exit_still_busy = 3;
  static constexpr int signal_exit_base = 128;
  static constexpr int sigint = 2;
  static constexpr int sigpipe = 13;
  static constexpr int sigterm = 15;

  // How long the output may take to print what is queued once the session
  // is to end from outside, or the process is about to exit.
  static constexpr auto short_drain = std::chrono::milliseconds(250);

  // Takes SIGINT and SIGTERM from now on, and SIGPIPE no longer ends the
  // process; the deadline, if any, runs from now. On POSIX this comes
  // before any other thread starts, so that they all leave the signals to
  // it. Never destroyed: its signal thread waits until the process ends.
  static SessionEnd& arm(std::optional<std::uint64_t> seconds);

  // The server to ask, which then prints the session's last line; an end
  // that comes before waits for it.
  void watch(Server& server);
  // SIGINT or SIGTERM has come; a second one ends the process at once.
  void signalled(int signal);
  // The reader of standard output has gone away.
  void output_lost();
  // The session is over: stops the deadline, says why it ended when that
  // was from outside, and gives the process's exit status.
  int finish();

 private:
  enum class Cause { None, Deadline, Signal, OutputLost };

  explicit SessionEnd(std::optional<std::uint64_t> seconds);
  void request(Cause cause, int signal);
  void run();
  // What the line that ends the session says after "stopped".
  std::string cause_text() const;
  int exit_status() const;

  const std::optional<std::uint64_t> seconds_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Server* server_ = nullptr;
  Cause cause_ = Cause::None;
  int signal_ = 0;
  bool over_ = false;
  std::thread thread_;
};

}  // namespace sim
