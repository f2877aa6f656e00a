// An enabled hook whose replacement only calls the original, against the
// same function called directly: the cost of the E9, the FF 25 relay, the
// replacement's call and the trampoline's jump back.

#include <benchmark/benchmark.h>

#include <cstring>

#include "hooking/hook.h"
#include "platform/abi.h"
#include "platform/memory.h"

using AddOne = int(PLATFORM_MSABI*)(int);

extern "C" {
PLATFORM_MSABI int add_one(int);
extern const char add_one_end[];
}

namespace {

// Both measured functions are copies in fresh memory, so neither has an
// advantage of placement.
AddOne copy_of_add_one() {
  const auto begin = reinterpret_cast<const char*>(&add_one);
  const auto size = static_cast<std::size_t>(add_one_end - begin);
  const auto memory = platform::allocate_executable(0, UINTPTR_MAX, reinterpret_cast<std::uintptr_t>(begin), size);
  if (!memory) return nullptr;
  std::memcpy(reinterpret_cast<void*>(*memory), begin, size);
  platform::flush_instruction_cache(*memory, size);
  return reinterpret_cast<AddOne>(*memory);
}

AddOne original = nullptr;
PLATFORM_MSABI int empty_replacement(int value) { return original(value); }

void run(benchmark::State& state, AddOne function) {
  if (function == nullptr) {
    state.SkipWithError("no executable memory for the copy");
    return;
  }
  int value = 0;
  for (auto _ : state) {
    value = function(value);
    benchmark::DoNotOptimize(value);
  }
}

void BM_Direct(benchmark::State& state) {
  static const AddOne direct = copy_of_add_one();
  run(state, direct);
}

void BM_Hooked(benchmark::State& state) {
  static const AddOne hooked = [] {
    const AddOne target = copy_of_add_one();
    if (target == nullptr) return AddOne{nullptr};
    auto hook =
        hooking::InlineHook::create(reinterpret_cast<void*>(target), reinterpret_cast<void*>(&empty_replacement));
    if (!hook || !hook->enable()) return AddOne{nullptr};
    original = hook->original<AddOne>();
    return target;
  }();
  run(state, hooked);
}

BENCHMARK(BM_Direct);
BENCHMARK(BM_Hooked);

}  // namespace

BENCHMARK_MAIN();
