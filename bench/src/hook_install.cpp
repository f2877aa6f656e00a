#include "hook_install.h"

#include <chrono>
#include <cstdint>
#include <cstring>

#include "platform/abi.h"
#include "platform/memory.h"
#include "platform/time.h"

extern "C" {
PLATFORM_MSABI int add_one(int);
extern const char add_one_end[];
PLATFORM_MSABI int two_short_then_ret(int);
extern const char two_short_then_ret_end[];
}

namespace hook_install {
namespace {

// 1 MiB / 16 gives 65,536 targets per process. A copy of add_one has to fit in the stride, or it
// would run into its neighbour.
constexpr std::size_t target_stride = 16;
// Room for every target of a run, in memory of its own: a whole number of
// blocks, so that no hook's slot is carved out of it.
constexpr std::size_t target_memory = 1024 * 1024;

PLATFORM_MSABI int replacement(int value) { return value; }

// The next fresh copy of add_one (16-byte aligned, or 4 bytes past that,
// where the patch straddles two 8-byte words), or of two_short_then_ret with
// the padding above it.
common::Expected<void*, std::string> next_target(Placement placement = Placement::Aligned) {
  static std::uintptr_t memory = 0;
  static std::size_t used = 0;
  if (memory == 0) {
    const auto function = reinterpret_cast<std::uintptr_t>(&add_one);
    const auto allocated = platform::allocate_executable(function > (1u << 30) ? function - (1u << 30) : 0,
                                                         function + (1u << 30), function, target_memory);
    if (!allocated) return common::Unexpected{std::string("no executable memory for the targets")};
    memory = *allocated;
  }
  if (used + target_stride > target_memory) return common::Unexpected{std::string("out of targets")};
  const bool hot = placement == Placement::HotPatch;
  const std::size_t above = hot ? 5 : 0;
  const auto begin = reinterpret_cast<const char*>(hot ? &two_short_then_ret : &add_one) - above;
  const auto size = static_cast<std::size_t>((hot ? two_short_then_ret_end : add_one_end) - begin);
  const std::uintptr_t target = memory + used + above + (placement == Placement::Straddling ? 4 : 0);
  std::memcpy(reinterpret_cast<void*>(target - above), begin, size);
  platform::flush_instruction_cache(target - above, size);
  used += target_stride;
  return reinterpret_cast<void*>(target);
}

common::Expected<hooking::InlineHook*, std::string> create_on_fresh_target(Placement placement = Placement::Aligned) {
  const auto target = next_target(placement);
  if (!target) return common::Unexpected{target.error()};
  auto hook = hooking::InlineHook::create(*target, reinterpret_cast<void*>(&replacement));
  if (!hook) return common::Unexpected{hooking::describe(hook.error())};
  return new hooking::InlineHook(std::move(*hook));  // never released, like every hook
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

common::Expected<std::vector<hooking::InlineHook*>, std::string> fresh_hooks(std::size_t count) {
  std::vector<hooking::InlineHook*> hooks;
  for (std::size_t i = 0; i < count; ++i) {
    auto hook = create_on_fresh_target();
    if (!hook) return common::Unexpected{hook.error()};
    hooks.push_back(*hook);
  }
  return hooks;
}

}  // namespace

// The filled optional marks the work as done. The target drawn here is discarded: it only forces
// the block to be allocated before the starting figure is read.
common::Expected<void, std::string> HookSeries::prepare() {
  if (committed_at_start_) return {};
  // The targets' memory first, so that neither its cost nor its size counts.
  if (auto first = next_target(); !first) return common::Unexpected{first.error()};
  committed_at_start_ = platform::executable_memory_committed();
  return {};
}

common::Expected<void, std::string> HookSeries::make_next() {
  if (auto prepared = prepare(); !prepared) return prepared;
  auto hook = create_on_fresh_target();
  if (!hook) return common::Unexpected{hook.error()};
  if (auto enabled = (*hook)->enable(); !enabled) return common::Unexpected{hooking::describe(enabled.error())};
  // Only enabled hooks are counted, and the equality holds once, so later hooks leave the figure
  // alone.
  if (++made_ == 1000) {
    bytes_per_hook_ = static_cast<double>(platform::executable_memory_committed() - *committed_at_start_) / 1000.0;
  }
  return {};
}

// With 200 hooks in place and a count of 999 it makes 799; a count already reached makes none.
// After a failure the hooks made so far stay.
common::Expected<void, std::string> HookSeries::make_until(std::size_t count) {
  while (made_ < count) {
    if (auto made = make_next(); !made) return made;
  }
  return {};
}

Timing HookSeries::time_next() {
  // Prepared before the clock starts, so the call inside make_next returns at once. The time still
  // includes copying the target.
  if (auto prepared = prepare(); !prepared) return common::Unexpected{prepared.error()};
  const auto start = std::chrono::steady_clock::now();
  if (auto made = make_next(); !made) return common::Unexpected{made.error()};
  return since(start);
}

// Returns the time of the whole batch, not of one hook. A failure ends the loop with the earlier
// hooks left enabled.
Timing time_enabling_one_by_one(std::size_t count) {
  const auto hooks = fresh_hooks(count);
  if (!hooks) return common::Unexpected{hooks.error()};
  const auto start = std::chrono::steady_clock::now();
  for (hooking::InlineHook* hook : *hooks) {
    if (auto enabled = hook->enable(); !enabled) return common::Unexpected{hooking::describe(enabled.error())};
  }
  return since(start);
}

Timing time_enabling_together(std::size_t count) {
  const auto hooks = fresh_hooks(count);
  if (!hooks) return common::Unexpected{hooks.error()};
  const auto start = std::chrono::steady_clock::now();
  if (auto enabled = hooking::InlineHook::enable_all(*hooks); !enabled) {
    return common::Unexpected{hooking::describe(enabled.error())};
  }
  return since(start);
}

Timing time_enabling_one(Placement placement) {
  const auto hook = create_on_fresh_target(placement);
  if (!hook) return common::Unexpected{hook.error()};
  const auto start = std::chrono::steady_clock::now();
  if (auto enabled = (*hook)->enable(); !enabled) return common::Unexpected{hooking::describe(enabled.error())};
  return since(start);
}

BusyThreads::BusyThreads(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([](std::stop_token stop) {
      std::uint64_t value = 1;
      while (!stop.stop_requested()) {
        for (int step = 0; step < 1000; ++step) value = value * 6364136223846793005u + 1442695040888963407u;
        asm volatile("" : : "r"(value));
      }
    });
  }
}

BusyThreads::~BusyThreads() = default;

OtherThreads::OtherThreads(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // std::jthread passes its own stop token to the lambda.
    threads_.emplace_back([](std::stop_token stop) {
      while (!stop.stop_requested()) platform::sleep_ms(1);
    });
  }
}

// Destroying each jthread requests its stop and joins it, so this waits for sleeps in progress to
// end.
OtherThreads::~OtherThreads() = default;

}  // namespace hook_install
