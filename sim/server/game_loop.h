#pragma once

// The game thread: it ticks the game loop, calling the server's
// user-command function once per tick, and between ticks it runs the
// console lines of the plugin's commands and variables and what changes the
// game's state on the host's behalf (clients connecting and leaving), as an
// engine runs them in its frame: a console command never holds the plugin's
// lock against a tick.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "fakes/game.h"

namespace sim {

class GameLoop {
 public:
  // A job handed to the game thread, to learn when it has run.
  class Job {
   public:
    // False when the job has not finished within `timeout`. A job that has
    // not started by then never runs: whoever posted it has moved on, and
    // what it would change (a console variable's value, say) may be read by
    // then.
    bool wait_for(std::chrono::milliseconds timeout);

   private:
    friend class GameLoop;
    std::function<void()> work;
    std::mutex mutex;
    std::condition_variable changed;  // started or finished
    bool started = false;
    bool abandoned = false;
    bool done = false;
  };

  // `tick_rate` ticks per second; 0 ticks only when asked (`run_ticks`).
  GameLoop(const fakes::Game& game, std::uint32_t tick_rate);
  ~GameLoop();
  GameLoop(const GameLoop&) = delete;
  GameLoop& operator=(const GameLoop&) = delete;

  std::uint32_t tick_rate() const noexcept { return tick_rate_; }
  // Ticks the loop has run, on its own or when asked.
  std::uint64_t ticks() const;
  // The longest a tick has taken since the last call, which starts the next
  // measure: how long the game thread was held inside the game's frame.
  std::chrono::microseconds take_longest_tick();

  // Whether the caller runs on the game thread.
  bool is_game_thread() const noexcept { return std::this_thread::get_id() == thread_.get_id(); }

  // Runs `work` on the game thread before its next tick and returns at once.
  std::shared_ptr<Job> post(std::function<void()> work);
  // Runs `work` on the game thread before its next tick and waits for it.
  void run(std::function<void()> work);
  // Runs `work` on the game thread before its next tick and waits for it to
  // finish, however long it runs; false, and the work never runs, when the
  // game thread has not started it within `timeout`.
  bool run_unless_stuck(std::function<void()> work, std::chrono::milliseconds timeout);
  // Runs `count` ticks on the game thread now, one after another; a loop
  // being stopped ends them early.
  std::shared_ptr<Job> post_ticks(std::uint32_t count);

 private:
  void main();
  // False once the loop is stopping.
  bool tick();

  const fakes::Game& game_;
  const std::uint32_t tick_rate_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::uint64_t ticks_ = 0;
  std::chrono::steady_clock::duration longest_tick_{};
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sim
