// Hooks a real DLL under its own multithreaded workload: libvips, through
// its C API (vips_workload.h). Every exported function and a seeded sample of
// the listed function starts get a counting detour (counting_detours.h),
// enabled all at once while a second thread runs the workload; the workload
// runs again hooked; the hooks are disabled all at once while it runs, the
// patched bytes must be the file's again; the hooks it called are enabled and
// disabled one at a time while it runs again, and it runs once more. Every
// output of every run must hash as it did unhooked.
// scripts/bench-hooks fetches the DLL and runs this under Wine.
//
//   real_dll_hooks.exe --dll PATH [--seed N] [--sample N]
//
// Exit status 0 when every output of every run was identical; 1 when one was
// not, a hook did not behave, or the workload failed; 2 on bad arguments or
// a DLL that cannot be read or loaded.

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "binfile/binary_image.h"
#include "counting_detours.h"
#include "hook_targets.h"
#include "hooking/error.h"
#include "hooking/hook.h"
#include "hooking/trampoline.h"
#include "vips_workload.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string dll;
  std::uint64_t seed = 1;
  std::size_t sample = 20'000;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    char* end = nullptr;
    if (name == "--dll") {
      options.dll = value;
    } else if (name == "--seed") {
      options.seed = std::strtoull(value, &end, 10);
    } else if (name == "--sample") {
      options.sample = std::strtoull(value, &end, 10);
    } else {
      return std::nullopt;
    }
    if (end != nullptr && (*end != '\0' || end == value)) return std::nullopt;
  }
  if (argc % 2 == 0 || options.dll.empty()) return std::nullopt;
  return options;
}

// 12345678 as "12,345,678".
std::string grouped(std::uint64_t value) {
  const std::string digits = std::to_string(value);
  std::string text;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) text.push_back(',');
    text.push_back(digits[i]);
  }
  return text;
}

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }
double seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

std::uintptr_t MODULE_BASE = 0;
std::uint64_t MODULE_SIZE = 0;

// A crash anywhere, above all inside a hooked function, is named with its
// place in the module before the process ends with the exception's code.
LONG WINAPI report_crash(EXCEPTION_POINTERS* exception) {
  const auto address = reinterpret_cast<std::uintptr_t>(exception->ExceptionRecord->ExceptionAddress);
  const bool in_module = address >= MODULE_BASE && address - MODULE_BASE < MODULE_SIZE;
  std::fprintf(stderr, "real_dll_hooks: crash: exception 0x%08lx at 0x%llx%s%llx%s\n",
               exception->ExceptionRecord->ExceptionCode, static_cast<unsigned long long>(address),
               in_module ? " (module + 0x" : "", in_module ? static_cast<unsigned long long>(address - MODULE_BASE) : 0,
               in_module ? ")" : "");
  std::fflush(stderr);
  return EXCEPTION_EXECUTE_HANDLER;
}

std::size_t threads_of_this_process() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  std::size_t count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

// The bytes of the module around each target, from patch_size bytes above it
// (where a hot patch writes) to the end of the patch, against the file's
// bytes with the relocations that the loader applied: how many ranges
// differ, out of how many bytes compared.
struct ByteCheck {
  std::size_t differing = 0;
  std::size_t bytes = 0;
  std::size_t relocated = 0;  // values the loader rewrote that reach into the ranges
};

ByteCheck compare_with_file(const binfile::BinaryImage& image, std::uintptr_t base,
                            const std::vector<std::uintptr_t>& targets) {
  ByteCheck check;
  const std::uint64_t delta = base - image.preferred_base;
  for (const std::uintptr_t target : targets) {
    const std::uint64_t rva = target - base;
    const binfile::Section* section = image.section_at(rva);
    const std::uint64_t begin = rva >= hooking::patch_size && image.section_at(rva - hooking::patch_size) == section
                                    ? rva - hooking::patch_size
                                    : rva;
    const std::span<const std::uint8_t> file = image.bytes_at(begin);
    const std::size_t size = std::min<std::size_t>(file.size(), rva - begin + hooking::patch_size);
    std::vector<std::uint8_t> expected(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(size));
    // A relocated value may begin above the range and reach into it.
    auto relocation =
        std::ranges::lower_bound(image.relocations, begin >= 8 ? begin - 8 : 0, {}, &binfile::Relocation::rva);
    for (; relocation != image.relocations.end() && relocation->rva < begin + size; ++relocation) {
      const std::span<const std::uint8_t> value_bytes = image.bytes_at(relocation->rva);
      if (value_bytes.size() < relocation->size) continue;
      std::uint64_t value = 0;
      std::memcpy(&value, value_bytes.data(), relocation->size);
      value += delta;
      ++check.relocated;
      for (std::size_t i = 0; i < relocation->size; ++i) {
        const std::uint64_t at = relocation->rva + i;
        if (at >= begin && at < begin + size) expected[at - begin] = static_cast<std::uint8_t>(value >> (8 * i));
      }
    }
    check.bytes += size;
    if (std::memcmp(reinterpret_cast<const void*>(base + begin), expected.data(), size) != 0) ++check.differing;
  }
  return check;
}

// What a run with an action in the middle of it gave.
template <class Result>
struct Concurrent {
  common::Expected<real_dll::Outputs, std::string> outputs;
  Result acted;
  Clock::duration took;
  std::size_t threads;  // of the process, as the action began
  bool during_the_run;  // the action ended before the run did
};

// A run of the workload on a thread of its own with `action` taken in the
// middle of it: once its first output is done, so that its thread pool is
// busy. The action is told when the run has ended.
template <class Action>
auto run_while(const real_dll::VipsWorkload& workload, Action action)
    -> Concurrent<std::invoke_result_t<Action&, const std::atomic<bool>&>> {
  std::atomic<std::size_t> done{0};
  std::atomic<bool> finished{false};
  common::Expected<real_dll::Outputs, std::string> outputs = real_dll::Outputs{};
  std::thread runner([&] {
    outputs = workload.run(done);
    finished.store(true, std::memory_order_release);
  });
  while (done.load(std::memory_order_acquire) == 0 && !finished.load(std::memory_order_acquire)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const std::size_t threads = threads_of_this_process();
  const Clock::time_point start = Clock::now();
  auto acted = action(finished);
  const Clock::duration took = Clock::now() - start;
  const bool during = !finished.load(std::memory_order_acquire);
  runner.join();
  return {std::move(outputs), std::move(acted), took, threads, during};
}

// Whether `what`, a change of every hook at once, succeeded before the run
// it overlapped ended; says why not.
bool changed_during_the_run(const char* what, const Concurrent<common::Expected<void, hooking::HookError>>& run) {
  if (!run.acted) {
    std::fprintf(stderr, "real_dll_hooks: %s failed: %s\n", what, hooking::describe(run.acted.error()).c_str());
    return false;
  }
  if (!run.during_the_run) {
    std::fprintf(stderr, "real_dll_hooks: the workload ended before %s did\n", what);
    return false;
  }
  return true;
}

// The time each enable() and disable() of single hooks took.
struct OneByOne {
  std::vector<Clock::duration> enables;
  std::vector<Clock::duration> disables;
};

// "median 41 us, 90% within 5,210 us, at most 24,012 us; 12 within 250 us"
std::string spread_text(std::vector<Clock::duration> times) {
  if (times.empty()) return "none";
  std::ranges::sort(times);
  const auto us = [](Clock::duration duration) {
    return grouped(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count()));
  };
  const auto quick = std::ranges::upper_bound(times, std::chrono::microseconds(250)) - times.begin();
  return fmt::format("median {} us, 90% within {} us, at most {} us; {} within 250 us", us(times[times.size() / 2]),
                     us(times[times.size() * 9 / 10]), us(times.back()), grouped(static_cast<std::uint64_t>(quick)));
}

struct Timed {
  common::Expected<real_dll::Outputs, std::string> outputs;
  Clock::duration took;
};

Timed run_timed(const real_dll::VipsWorkload& workload) {
  std::atomic<std::size_t> done{0};
  const Clock::time_point start = Clock::now();
  auto outputs = workload.run(done);
  return {std::move(outputs), Clock::now() - start};
}

// Compares a run's outputs with the unhooked run's; says why they fail.
bool same_outputs(std::string_view run, const common::Expected<real_dll::Outputs, std::string>& outputs,
                  const real_dll::Outputs& expected) {
  if (!outputs) {
    std::fprintf(stderr, "real_dll_hooks: the workload %s failed: %s\n", run.data(), outputs.error().c_str());
    return false;
  }
  bool same = outputs->size() == expected.size();
  for (std::size_t i = 0; same && i < expected.size(); ++i) {
    same = (*outputs)[i].hash == expected[i].hash && (*outputs)[i].bytes == expected[i].bytes;
  }
  if (!same) {
    std::fprintf(stderr, "real_dll_hooks: the outputs %s differ: %s\n", run.data(),
                 real_dll::outputs_text(*outputs).c_str());
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: real_dll_hooks --dll PATH [--seed N] [--sample N]\n");
    return 2;
  }
  SetUnhandledExceptionFilter(report_crash);

  const auto image = binfile::read_binary_image(options->dll);
  if (!image) {
    std::fprintf(stderr, "real_dll_hooks: %s: %s\n", options->dll.c_str(), image.error().c_str());
    return 2;
  }
  // The loader must place the image elsewhere, as address-space layout
  // randomisation would, so that the bytes it relocates are checked too.
  if (VirtualAlloc(reinterpret_cast<void*>(image->preferred_base), image->image_size, MEM_RESERVE, PAGE_NOACCESS) ==
      nullptr) {
    std::fprintf(stderr, "real_dll_hooks: the image's preferred base cannot be taken: error %lu\n", GetLastError());
    return 1;
  }
  const auto workload = real_dll::VipsWorkload::load(options->dll);
  if (!workload) {
    std::fprintf(stderr, "real_dll_hooks: %s\n", workload.error().c_str());
    return 2;
  }
  const std::uintptr_t base = workload->module().base;
  MODULE_BASE = base;
  MODULE_SIZE = image->image_size;

  const real_dll::HookTargets targets = real_dll::hook_targets(base, *image, options->sample, options->seed);
  fmt::print("module at {:#x} (linked for {:#x}), {:#x} bytes; seed {}\n", base, image->preferred_base,
             image->image_size, options->seed);
  fmt::print(
      "targets: {} exports lead to {} functions ({} through jump thunks; {} not code, left out by the guard's memory "
      "check; {} into other modules); {} of {} listed starts sampled, {} of them exported; {} distinct\n",
      grouped(targets.exports), grouped(targets.exported_code), grouped(targets.thunks_followed),
      grouped(targets.not_code), grouped(targets.to_other_modules), grouped(targets.sampled), grouped(targets.listed),
      grouped(targets.sampled_exported), grouped(targets.addresses.size()));
  // The comparison with the file holds before anything is patched, or it
  // could not tell a restored byte from a stray one.
  if (const ByteCheck before = compare_with_file(*image, base, targets.addresses); before.differing != 0) {
    std::fprintf(stderr, "real_dll_hooks: %zu targets differ from the file before any hook\n", before.differing);
    return 1;
  }
  std::fflush(stdout);

  const Timed unhooked = run_timed(*workload);
  if (!unhooked.outputs) {
    std::fprintf(stderr, "real_dll_hooks: the workload failed: %s\n", unhooked.outputs.error().c_str());
    return 1;
  }
  const real_dll::Outputs& expected = *unhooked.outputs;

  auto detours = real_dll::CountingDetours::allocate(targets.addresses.size());
  if (!detours) {
    std::fprintf(stderr, "real_dll_hooks: %s\n", detours.error().c_str());
    return 1;
  }
  std::vector<hooking::InlineHook> hooks;
  std::vector<std::size_t> detour_of;  // of each hook
  std::map<std::string_view, std::size_t> refused;
  hooks.reserve(targets.addresses.size());
  const Clock::time_point creating = Clock::now();
  for (std::size_t i = 0; i < targets.addresses.size(); ++i) {
    auto hook = hooking::InlineHook::create(reinterpret_cast<void*>(targets.addresses[i]), detours->detour(i));
    if (!hook) {
      ++refused[hooking::kind_name(hook.error().kind)];
      continue;
    }
    detours->set_original(i, hook->trampoline());
    hooks.push_back(std::move(*hook));
    detour_of.push_back(i);
  }
  const Clock::duration created = Clock::now() - creating;
  std::vector<hooking::InlineHook*> all;
  for (hooking::InlineHook& hook : hooks) all.push_back(&hook);

  std::string refusals;
  for (const auto& [kind, count] : refused)
    refusals += fmt::format("{}{} {}", refusals.empty() ? "" : ", ", kind, count);
  fmt::print("hooks tried {}, placed {}, refused {}{}{}\n", grouped(targets.addresses.size()), grouped(hooks.size()),
             grouped(targets.addresses.size() - hooks.size()), refusals.empty() ? "" : ": ", refusals);

  bool identical = true;
  const auto enabling = run_while(*workload, [&](const auto&) { return hooking::InlineHook::enable_all(all); });
  if (!changed_during_the_run("enable_all", enabling)) return 1;
  identical &= same_outputs("while enabling", enabling.outputs, expected);
  // Every target now opens with the patch: E9, or a hot patch's EB.
  const auto unpatched = std::ranges::count_if(hooks, [](const hooking::InlineHook& hook) {
    const auto first = *reinterpret_cast<const std::uint8_t*>(hook.target());
    return !hook.enabled() || (first != 0xE9 && first != 0xEB);
  });
  if (unpatched != 0) {
    std::fprintf(stderr, "real_dll_hooks: %lld targets are not patched after enable_all\n",
                 static_cast<long long>(unpatched));
    return 1;
  }

  const Timed hooked = run_timed(*workload);
  identical &= same_outputs("hooked", hooked.outputs, expected);

  const auto disabling = run_while(*workload, [&](const auto&) { return hooking::InlineHook::disable_all(all); });
  if (!changed_during_the_run("disable_all", disabling)) return 1;
  identical &= same_outputs("while disabling", disabling.outputs, expected);
  const ByteCheck restored = compare_with_file(*image, base, targets.addresses);
  if (restored.differing != 0) {
    std::fprintf(stderr, "real_dll_hooks: %zu hooks left bytes that are not the file's after disable_all\n",
                 restored.differing);
    return 1;
  }

  // Then the hooks the runs called, the most called first, each enabled and
  // disabled alone while the workload runs, until it ends: what changing one
  // hook costs with the workload's threads running through its target.
  std::vector<std::size_t> by_calls;
  for (std::size_t i = 0; i < hooks.size(); ++i) {
    if (detours->calls(detour_of[i]) != 0) by_calls.push_back(i);
  }
  std::ranges::sort(by_calls, std::greater{}, [&](std::size_t i) { return detours->calls(detour_of[i]); });
  const auto one_by_one =
      run_while(*workload, [&](const std::atomic<bool>& run_ended) -> common::Expected<OneByOne, hooking::HookError> {
        OneByOne times;
        for (const std::size_t index : by_calls) {
          if (run_ended.load(std::memory_order_acquire)) break;
          Clock::time_point start = Clock::now();
          if (auto enabled = hooks[index].enable(); !enabled) return common::Unexpected{enabled.error()};
          times.enables.push_back(Clock::now() - start);
          start = Clock::now();
          if (auto disabled = hooks[index].disable(); !disabled) return common::Unexpected{disabled.error()};
          times.disables.push_back(Clock::now() - start);
        }
        return times;
      });
  if (!one_by_one.acted) {
    std::fprintf(stderr, "real_dll_hooks: enabling or disabling one hook failed: %s\n",
                 hooking::describe(one_by_one.acted.error()).c_str());
    return 1;
  }
  identical &= same_outputs("while hooks were enabled and disabled one at a time", one_by_one.outputs, expected);
  if (const ByteCheck again = compare_with_file(*image, base, targets.addresses); again.differing != 0) {
    std::fprintf(stderr, "real_dll_hooks: %zu hooks left bytes that are not the file's after disable()\n",
                 again.differing);
    return 1;
  }

  const Timed unhooked_again = run_timed(*workload);
  identical &= same_outputs("after disabling", unhooked_again.outputs, expected);

  std::uint64_t calls = 0;
  std::size_t called = 0;
  for (const std::size_t detour : detour_of) {
    calls += detours->calls(detour);
    if (detours->calls(detour) != 0) ++called;
  }

  fmt::print(
      "create {} hooks {:.1f} ms; enable_all {:.1f} ms, {} threads, and disable_all {:.1f} ms, {} threads, "
      "while the workload ran\n",
      grouped(targets.addresses.size()), milliseconds(created), milliseconds(enabling.took), enabling.threads,
      milliseconds(disabling.took), disabling.threads);
  fmt::print("one at a time while the workload ran, {} threads: {} of {} hooks called enabled and disabled\n",
             one_by_one.threads, grouped(one_by_one.acted->enables.size()), grouped(by_calls.size()));
  fmt::print("  enable(): {}\n  disable(): {}\n", spread_text(one_by_one.acted->enables),
             spread_text(one_by_one.acted->disables));
  fmt::print(
      "after disable_all, and again after those, every patched byte is the file's: {} bytes around {} targets, {} "
      "values relocated among them\n",
      grouped(restored.bytes), grouped(targets.addresses.size()), grouped(restored.relocated));
  // The first run meets the DLL's code and thread pool cold; the run after
  // disabling, unhooked too, is the hooked run's baseline.
  fmt::print("workload hooked {:.2f} s, unhooked {:.2f} s ({:.2f}x); the first run, unhooked and cold, {:.2f} s\n",
             seconds(hooked.took), seconds(unhooked_again.took), seconds(hooked.took) / seconds(unhooked_again.took),
             seconds(unhooked.took));
  fmt::print("calls counted {}, hooks called at least once {}\n", grouped(calls), grouped(called));
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
    fmt::print("peak memory: working set {:.1f} MiB, committed {:.1f} MiB\n",
               static_cast<double>(memory.PeakWorkingSetSize) / (1 << 20),
               static_cast<double>(memory.PeakPagefileUsage) / (1 << 20));
  }
  fmt::print("outputs {}: {}\n", identical ? "identical" : "DIFFER", real_dll::outputs_text(expected));
  return identical ? 0 : 1;
}
