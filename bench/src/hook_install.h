#pragma once

// The install figures of the hooking facility, timed the same way by the
// Google Benchmark suite (native) and by the driver that runs under Wine:
// creating and enabling hook N of a series, enabling a thousand hooks one by
// one or together, the executable memory that a thousand hooks commit, and
// enabling one hook while busy threads run, with and without the freeze.

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/expected.h"
#include "hooking/hook.h"

namespace hook_install {

// Nanoseconds, or why the case could not run.
using Timing = common::Expected<double, std::string>;

// Hooks made one after another on fresh copies of one small function, never
// released, so that hook N is made with N - 1 others in place.
class HookSeries {
 public:
  // How many hooks of the series exist.
  std::size_t made() const noexcept { return made_; }

  // Creates and enables hooks, untimed, until `count` exist.
  common::Expected<void, std::string> make_until(std::size_t count);

  // Creates and enables the next hook.
  Timing time_next();

  // The executable memory committed for the first 1,000 hooks, per hook;
  // known once they exist.
  std::optional<double> bytes_per_hook() const noexcept { return bytes_per_hook_; }

 private:
  common::Expected<void, std::string> prepare();
  common::Expected<void, std::string> make_next();

  std::size_t made_ = 0;
  std::optional<std::size_t> committed_at_start_;
  std::optional<double> bytes_per_hook_;
};

// Enabling `count` hooks made on fresh targets just before: one enable()
// after another, or one enable_all().
Timing time_enabling_one_by_one(std::size_t count);
Timing time_enabling_together(std::size_t count);

// Where a fresh target lies, and so how enabling its hook writes the patch
// while other threads run: with one store (Aligned), in stages behind a
// trap at its first byte (Straddling: the patch straddles two 8-byte
// words), or under a freeze that suspends every other thread and reads its
// context (HotPatch: a hot patch whose short jump covers two instructions).
enum class Placement { Aligned, Straddling, HotPatch };

// Enabling one hook made just before on a fresh target while other threads
// run.
Timing time_enabling_one(Placement placement);

// Threads that compute without pause until the object goes, as a busy
// server's worker threads do.
class BusyThreads {
 public:
  explicit BusyThreads(std::size_t count);
  ~BusyThreads();
  BusyThreads(const BusyThreads&) = delete;
  BusyThreads& operator=(const BusyThreads&) = delete;

 private:
  std::vector<std::jthread> threads_;
};

// Other threads of the process for the freeze to stop, as a game has: they
// sleep in short steps until the object goes.
class OtherThreads {
 public:
  explicit OtherThreads(std::size_t count);
  ~OtherThreads();
  OtherThreads(const OtherThreads&) = delete;
  OtherThreads& operator=(const OtherThreads&) = delete;

 private:
  std::vector<std::jthread> threads_;
};

}  // namespace hook_install
