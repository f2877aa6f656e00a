// The install figures of the hooking facility (see hook_install.h), each
// against its baseline in the same run: hook N of a series against hook 1,
// a thousand hooks enabled together against one by one; and the executable
// memory per hook. scripts/bench runs it with --benchmark_repetitions.

#include <benchmark/benchmark.h>

#include <string>

#include "hook_install.h"

namespace {

constexpr std::size_t batch = 1000;

hook_install::HookSeries& series() {
  static hook_install::HookSeries& hooks = *new hook_install::HookSeries;  // never destroyed, like the hooks
  return hooks;
}

void skip(benchmark::State& state, const std::string& why) {
  static std::string& message = *new std::string;
  message = why;
  state.SkipWithError(message.c_str());
}

// Iteration i of repetition r makes hook N + 20 r + i: the hooks measured
// for N stay close to N.
void create_enable(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  if (auto made = series().make_until(n - 1); !made) return skip(state, made.error());
  for (auto _ : state) {
    const auto nanoseconds = series().time_next();
    if (!nanoseconds) return skip(state, nanoseconds.error());
    state.SetIterationTime(*nanoseconds / 1e9);
  }
}
BENCHMARK(create_enable)->Arg(1)->Arg(100)->Arg(1000)->Arg(5000)->Iterations(20)->UseManualTime();

void exec_bytes_per_hook(benchmark::State& state) {
  if (auto made = series().make_until(1000); !made) return skip(state, made.error());
  for (auto _ : state) benchmark::DoNotOptimize(series().bytes_per_hook());
  state.counters["bytes_per_hook"] = series().bytes_per_hook().value_or(0);
}
BENCHMARK(exec_bytes_per_hook)->Iterations(1);

void enable_one_by_one(benchmark::State& state) {
  for (auto _ : state) {
    const auto nanoseconds = hook_install::time_enabling_one_by_one(batch);
    if (!nanoseconds) return skip(state, nanoseconds.error());
    state.SetIterationTime(*nanoseconds / 1e9);
  }
}
BENCHMARK(enable_one_by_one)->Iterations(1)->UseManualTime();

void enable_together(benchmark::State& state) {
  for (auto _ : state) {
    const auto nanoseconds = hook_install::time_enabling_together(batch);
    if (!nanoseconds) return skip(state, nanoseconds.error());
    state.SetIterationTime(*nanoseconds / 1e9);
  }
}
BENCHMARK(enable_together)->Iterations(1)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  // Threads for the freeze to stop, as in a game process (natively the
  // freeze suspends none, see platform/threads.h).
  const hook_install::OtherThreads other_threads(4);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
