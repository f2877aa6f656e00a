// The install figures of hook_install.h in the Windows build, run under Wine
// by scripts/bench, where each freeze suspends real threads. Debian's Google
// Benchmark serves native builds only, so this driver times the same cases
// with the same counts (20 hooks per repetition, 5 repetitions, medians) and
// prints one "NAME VALUE" line per figure, in nanoseconds or bytes:
//   create_enable/N_median, exec_bytes_per_hook, enable_one_by_one_median,
//   enable_together_median

#include <algorithm>
#include <cstdio>
#include <vector>

#include "hook_install.h"

namespace {

constexpr int repetitions = 5;
constexpr int hooks_per_repetition = 20;
constexpr std::size_t batch = 1000;

double median(std::vector<double> values) {
  std::ranges::sort(values);
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

int fail(const std::string& why) {
  std::fprintf(stderr, "hooking_install_bench_wine: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main() {
  const hook_install::OtherThreads other_threads(4);
  hook_install::HookSeries series;
  for (const std::size_t n : {1u, 100u, 1000u, 5000u}) {
    if (auto made = series.make_until(n - 1); !made) return fail(made.error());
    std::vector<double> means;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
      double total = 0;
      for (int i = 0; i < hooks_per_repetition; ++i) {
        const auto nanoseconds = series.time_next();
        if (!nanoseconds) return fail(nanoseconds.error());
        total += *nanoseconds;
      }
      means.push_back(total / hooks_per_repetition);
    }
    std::printf("create_enable/%llu_median %.1f\n", static_cast<unsigned long long>(n), median(means));
    if (n == 1000) std::printf("exec_bytes_per_hook %.1f\n", series.bytes_per_hook().value_or(0));
  }

  const auto batch_median = [](auto time) -> common::Expected<double, std::string> {
    std::vector<double> times;
    for (int repetition = 0; repetition < repetitions; ++repetition) {
      const auto nanoseconds = time(batch);
      if (!nanoseconds) return common::Unexpected{nanoseconds.error()};
      times.push_back(*nanoseconds);
    }
    return median(times);
  };
  const auto one_by_one = batch_median(hook_install::time_enabling_one_by_one);
  if (!one_by_one) return fail(one_by_one.error());
  std::printf("enable_one_by_one_median %.1f\n", *one_by_one);
  const auto together = batch_median(hook_install::time_enabling_together);
  if (!together) return fail(together.error());
  std::printf("enable_together_median %.1f\n", *together);
  return 0;
}
