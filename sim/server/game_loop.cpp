#include "game_loop.h"

#include <algorithm>
#include <utility>

namespace sim {

bool GameLoop::Job::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex);
  if (changed.wait_for(lock, timeout, [this] { return done; })) return true;
  if (!started) abandoned = true;
  return false;
}

// The thread starts last because thread_ is the last member declared; main reads the others at
// once.
GameLoop::GameLoop(const fakes::Game& game, std::uint32_t tick_rate)
    : game_(game), tick_rate_(tick_rate), thread_([this] { main(); }) {}

GameLoop::~GameLoop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // Waits for a job or tick under way to end; a job of post_ticks stops after its current tick.
  thread_.join();
}

std::uint64_t GameLoop::ticks() const {
  std::lock_guard lock(mutex_);
  return ticks_;
}

std::chrono::microseconds GameLoop::take_longest_tick() {
  std::lock_guard lock(mutex_);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::exchange(longest_tick_, {}));
}

std::shared_ptr<GameLoop::Job> GameLoop::post(std::function<void()> work) {
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(job);
  }
  changed_.notify_all();
  return job;
}

void GameLoop::run(std::function<void()> work) {
  const auto job = post(std::move(work));
  std::unique_lock lock(job->mutex);
  job->changed.wait(lock, [&] { return job->done; });
}

bool GameLoop::run_unless_stuck(std::function<void()> work, std::chrono::milliseconds timeout) {
  const auto job = post(std::move(work));
  std::unique_lock lock(job->mutex);
  if (!job->changed.wait_for(lock, timeout, [&] { return job->started; })) {
    job->abandoned = true;
    return false;
  }
  job->changed.wait(lock, [&] { return job->done; });
  return true;
}

std::shared_ptr<GameLoop::Job> GameLoop::post_ticks(std::uint32_t count) {
  return post([this, count] {
    for (std::uint32_t i = 0; i < count && tick(); ++i) {
    }
  });
}

bool GameLoop::tick() {
  const auto start = std::chrono::steady_clock::now();
  game_.run_tick();
  const auto took = std::chrono::steady_clock::now() - start;
  std::lock_guard lock(mutex_);
  ++ticks_;
  longest_tick_ = std::max(longest_tick_, took);
  return !stopping_;
}

void GameLoop::main() {
  using clock = std::chrono::steady_clock;
  const auto period = tick_rate_ == 0
                          ? clock::duration::max()
                          : std::chrono::duration_cast<clock::duration>(std::chrono::seconds(1)) / tick_rate_;
  auto next_tick = clock::now();
  std::unique_lock lock(mutex_);
  while (true) {
    if (tick_rate_ == 0) {
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    } else {
      changed_.wait_until(lock, next_tick, [&] { return stopping_ || !jobs_.empty(); });
    }
    if (stopping_) break;
    while (!jobs_.empty()) {
      const std::shared_ptr<Job> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      bool run = false;
      {
        std::lock_guard job_lock(job->mutex);
        run = !job->abandoned;
        job->started = run;
      }
      job->changed.notify_all();
      if (run) job->work();
      {
        std::lock_guard job_lock(job->mutex);
        job->done = true;
      }
      job->changed.notify_all();
      lock.lock();
    }
    if (tick_rate_ == 0 || clock::now() < next_tick) continue;
    lock.unlock();
    tick();
    lock.lock();
    // A loop that fell behind (a tick held up by a lock) resumes its pace
    // instead of catching up in a burst.
    next_tick = std::max(next_tick + period, clock::now());
  }
}

}  // namespace sim
