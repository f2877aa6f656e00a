// corvane-soak: a long run of the simulated server for scripts/soak. A game
// thread ticks the game loop at a fixed rate and times every tick; a client
// joins and another leaves every second, and a console command runs every
// second. With the plugin
// the joining clients are bots from bot_spawn; without it (--without-plugin)
// humans join instead, so the game does the same work. The host's log
// function only counts, so the run keeps nothing that grows. It prints its
// tick durations at the end; scripts/soak samples its memory from outside.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fakes/console.h"
#include "fakes/game.h"
#include "fakes/plugin_module.h"
#include "real_plugin.h"
#include "velloc/tslog.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t seconds = 600;
  std::uint32_t tick_rate = 60;
  bool plugin = true;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--without-plugin") {
      options.plugin = false;
    } else if ((arg == "--seconds" || arg == "--tick-rate") && i + 1 < argc) {
      const unsigned long long value = std::strtoull(argv[++i], nullptr, 10);
      if (value == 0) return std::nullopt;
      if (arg == "--seconds") {
        options.seconds = value;
      } else {
        options.tick_rate = static_cast<std::uint32_t>(std::min(value, 1000ull));
      }
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// The host's log: counts records by level, and notes when the user-command
// hook is in place.
std::atomic<std::uint64_t> records_by_level[5];
std::atomic<bool> usercmd_hooked{false};

void PLATFORM_MSABI count_record(const velloc::HostLogRecord* record) {
  if (record->level >= 0 && record->level < 5) records_by_level[record->level].fetch_add(1, std::memory_order_relaxed);
  if (std::strcmp(record->message, "hooked SomeRunUsercmdFunc") == 0) usercmd_hooked = true;
}

// The game thread: jobs that change the game's state between ticks, then one
// timed tick, at the tick rate.
class TimedLoop {
 public:
  // Room for `capacity` ticks, written now: the pages that keep the
  // durations are resident from the start, so they do not show as growth.
  TimedLoop(const fakes::Game& game, std::uint32_t tick_rate, std::size_t capacity)
      : game_(game),
        period_(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / tick_rate),
        ticks_(capacity) {
    thread_ = std::thread([this] { main(); });
  }

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }

  struct Tick {
    Clock::duration started;  // since the loop started
    std::uint64_t nanoseconds;
  };

  // Stops the loop and hands over its ticks, as many as there was room for.
  std::vector<Tick> stop() {
    stopping_ = true;
    thread_.join();
    ticks_.resize(count_);
    return std::move(ticks_);
  }

 private:
  void main() {
    const Clock::time_point start = Clock::now();
    Clock::time_point next = start;
    while (!stopping_) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      const Clock::time_point before = Clock::now();
      game_.run_tick();
      const Clock::time_point after = Clock::now();
      if (count_ < ticks_.size()) {
        ticks_[count_++] = {
            before - start,
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(after - before).count())};
      }
      next = std::max(next + period_, Clock::now());
      std::this_thread::sleep_until(next);
    }
  }

  const fakes::Game& game_;
  const Clock::duration period_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<bool> stopping_{false};
  std::vector<Tick> ticks_;
  std::size_t count_ = 0;  // the game thread's until it is joined
  std::thread thread_;
};

double percentile_us(std::vector<std::uint64_t> values, double fraction) {
  if (values.empty()) return 0.0;
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank), values.end());
  return static_cast<double>(values[rank]) / 1000.0;
}

// The console commands of the plugin, one a second in turn.
std::string command_for(std::uint64_t second) {
  switch (second % 6) {
    case 0: return "bots_peak";
    case 1: return "bot_dump_players";
    case 2: return fmt::format("bot_clang_tag T{}", second % 1000);
    case 3: return fmt::format("set_clan_tag {} S{}", second % 8, second % 100);
    case 4: return "bot_find Nobody";
    default: return second % 60 == 5 ? "peak_connected_clients" : "bot_cmds 1";
  }
}

// What the run ticks: the game with the plugin loaded and its user-command
// hook in place, or the game alone.
struct Subject {
  std::unique_ptr<sim::reliability::RealPlugin> plugin;
  std::optional<fakes::Game> game_only;

  const fakes::Game& game() const { return plugin ? plugin->game() : *game_only; }
};

// Nothing, once it has said why, when the game or the plugin does not start.
std::optional<Subject> start_subject(bool with_plugin) {
  Subject subject;
  if (!with_plugin) {
    auto loaded = fakes::Game::load(fakes::game_directory());
    if (!loaded) {
      std::fprintf(stderr, "corvane-soak: %s\n", loaded.error().c_str());
      return std::nullopt;
    }
    subject.game_only.emplace(*loaded);
    return subject;
  }
  auto loaded =
      sim::reliability::RealPlugin::load(fakes::game_directory(), fakes::Console::create_object(), &count_record);
  if (!loaded) {
    std::fprintf(stderr, "corvane-soak: %s\n", loaded.error().c_str());
    return std::nullopt;
  }
  subject.plugin = std::move(*loaded);
  subject.plugin->start_engine();
  subject.plugin->host().module_loaded(static_cast<std::int32_t>(velloc::PluginLoadDLL::Client), nullptr);
  subject.plugin->host().module_loaded(static_cast<std::int32_t>(velloc::PluginLoadDLL::Server), nullptr);
  for (int waited = 0; !usercmd_hooked && waited < 600; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!usercmd_hooked) {
    std::fprintf(stderr, "corvane-soak: the user-command hook was never placed\n");
    return std::nullopt;
  }
  return subject;
}

struct Churned {
  std::uint64_t joined = 0;
  std::uint64_t left = 0;
};

// A client joins every second; from the twelfth second on the one in the
// lowest slot leaves every second too. With the plugin a console command
// follows.
Churned churn(const Subject& subject, TimedLoop& loop, std::uint64_t seconds) {
  const fakes::Game& game = subject.game();
  const Clock::time_point start = Clock::now();
  Churned churned;
  for (std::uint64_t second = 0; second < seconds; ++second) {
    std::this_thread::sleep_until(start + std::chrono::seconds(second));
    if (subject.plugin) {
      subject.plugin->run("bot_spawn");
    } else {
      loop.post([&game] { (void)game.connect_human("Human", 2); });
    }
    ++churned.joined;
    if (second >= 12) {
      loop.post([&game] {
        for (std::size_t slot = 0; slot < fakes::Game::slot_count; ++slot) {
          if (game.slot(slot)->signon != 0) {
            game.disconnect(slot);
            return;
          }
        }
      });
      ++churned.left;
    }
    if (subject.plugin) subject.plugin->run(command_for(second));
  }
  return churned;
}

void print_summary(const std::vector<TimedLoop::Tick>& ticks, const Churned& churned, const fakes::Game& game) {
  std::vector<std::uint64_t> first_minute, after;
  for (const auto& tick : ticks) {
    (tick.started < std::chrono::seconds(60) ? first_minute : after).push_back(tick.nanoseconds);
  }
  std::printf("soak ticks=%zu joined=%llu left=%llu usercmd_calls=%llu stray_null_commands=%llu\n", ticks.size(),
              static_cast<unsigned long long>(churned.joined), static_cast<unsigned long long>(churned.left),
              static_cast<unsigned long long>(game.usercmd_calls()),
              static_cast<unsigned long long>(game.stray_null_commands()));
  std::printf("soak tick_us after_first_minute p50=%.1f p99=%.1f max=%.1f; first_minute p99=%.1f\n",
              percentile_us(after, 0.50), percentile_us(after, 0.99), percentile_us(after, 1.0),
              percentile_us(first_minute, 0.99));
  std::printf("soak log error=%llu warn=%llu info=%llu\n", static_cast<unsigned long long>(records_by_level[4].load()),
              static_cast<unsigned long long>(records_by_level[3].load()),
              static_cast<unsigned long long>(records_by_level[2].load()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: corvane-soak [--seconds N] [--tick-rate N] [--without-plugin]\n");
    return 2;
  }
  fakes::Console::instance().set_output([](std::string_view) {});
  const std::optional<Subject> subject = start_subject(options->plugin);
  if (!subject) return 1;
  std::printf("soak start plugin=%s seconds=%llu tick_rate=%u\n", subject->plugin ? "yes" : "no",
              static_cast<unsigned long long>(options->seconds), options->tick_rate);
  std::fflush(stdout);

  // Room for every tick of the run, and a minute more.
  TimedLoop loop(subject->game(), options->tick_rate,
                 static_cast<std::size_t>(options->seconds + 60) * options->tick_rate);
  const Churned churned = churn(*subject, loop, options->seconds);
  const auto ticks = loop.stop();
  print_summary(ticks, churned, subject->game());
  return 0;
}
