// The install figures of hook_install.h in the Windows build, run under Wine
// by scripts/bench, where each freeze suspends real threads. Debian's Google
// Benchmark serves native builds only, so this driver times the same cases
// with the same counts (20 hooks per repetition, 5 repetitions) and prints
// one "NAME VALUE" line per repetition of a figure, in nanoseconds or bytes:
//   enable_one_busy, enable_one_busy_staged and enable_one_busy_frozen (the
//   mean of a repetition's hooks, with 8 busy threads and no others), create_enable/N (the mean of
//   a repetition's hooks), exec_bytes_per_hook (once), enable_one_by_one,
//   enable_together

#include <cstdio>
#include <string>
#include <utility>

#include "hook_install.h"

namespace {

constexpr int repetitions = 5;
constexpr int hooks_per_repetition = 20;
constexpr std::size_t batch = 1000;

int fail(const std::string& why) {
  std::fprintf(stderr, "hooking_install_bench_wine: %s\n", why.c_str());
  return 1;
}

// The figures of hook_install.h, with 4 sleeping threads beside.
int print_install_figures() {
  const hook_install::OtherThreads other_threads(4);
  hook_install::HookSeries series;
  for (const std::size_t n : {1u, 100u, 1000u, 5000u}) {
    if (auto made = series.make_until(n - 1); !made) return fail(made.error());
    for (int repetition = 0; repetition < repetitions; ++repetition) {
      double total = 0;
      for (int i = 0; i < hooks_per_repetition; ++i) {
        const auto nanoseconds = series.time_next();
        if (!nanoseconds) return fail(nanoseconds.error());
        total += *nanoseconds;
      }
      std::printf("create_enable/%llu %.1f\n", static_cast<unsigned long long>(n), total / hooks_per_repetition);
    }
    if (n == 1000) std::printf("exec_bytes_per_hook %.1f\n", series.bytes_per_hook().value_or(0));
  }

  const auto print_batches = [](const char* name, auto time) -> common::Expected<void, std::string> {
    for (int repetition = 0; repetition < repetitions; ++repetition) {
      const auto nanoseconds = time(batch);
      if (!nanoseconds) return common::Unexpected{nanoseconds.error()};
      std::printf("%s %.1f\n", name, *nanoseconds);
    }
    return {};
  };
  if (auto printed = print_batches("enable_one_by_one", hook_install::time_enabling_one_by_one); !printed) {
    return fail(printed.error());
  }
  if (auto printed = print_batches("enable_together", hook_install::time_enabling_together); !printed) {
    return fail(printed.error());
  }
  return 0;
}

// Enabling one hook while 8 threads compute, and no others.
int print_busy_figures() {
  const hook_install::BusyThreads busy(8);
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    using hook_install::Placement;
    const std::pair<Placement, const char*> placements[] = {{Placement::Aligned, "enable_one_busy"},
                                                            {Placement::Straddling, "enable_one_busy_staged"},
                                                            {Placement::HotPatch, "enable_one_busy_frozen"}};
    for (const auto& [placement, name] : placements) {
      double total = 0;
      for (int i = 0; i < hooks_per_repetition; ++i) {
        const auto nanoseconds = hook_install::time_enabling_one(placement);
        if (!nanoseconds) return fail(nanoseconds.error());
        total += *nanoseconds;
      }
      std::printf("%s %.1f\n", name, total / hooks_per_repetition);
    }
  }
  return 0;
}

}  // namespace

int main() {
  if (const int failed = print_install_figures(); failed != 0) return failed;
  // Last, so that the hooks made here leave the figures above alone.
  return print_busy_figures();
}
