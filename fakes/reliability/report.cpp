/*
 * Checks the state of the plugin and its host after a failure. Log checks take snapshots of
 * CapturedLog and compare them with an ordered list of expected records, either once or by polling
 * until a deadline. Calls that might hang run on a detached thread and report through shared
 * atomic flags, so the test itself gets control back. The tick check builds on that and on the
 * game's own call counter.
 */
#include "report.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "platform/detached_thread.h"

namespace fakes::reliability {
namespace {

using velloc::testing::CapturedLog;
using velloc::testing::CapturedRecord;

// An unset whole makes the expected message a prefix, so an empty one would then match any text.
bool matches(const CapturedRecord& record, const ExpectedRecord& expected) {
  return record.level == expected.level && record.module_path == expected.module_path &&
         (expected.whole ? record.message == expected.message : record.message.starts_with(expected.message));
}

std::string describe(const std::vector<CapturedRecord>& records) {
  std::string text;
  for (const CapturedRecord& record : records) {
    text += fmt::format("\n  {} [{}] {:?}", record.level, record.module_path, record.message);
  }
  return text;
}

}  // namespace

// The two blank records ask for a whole match, since an empty prefix would accept any error of
// that module. The second record stops after the colon and the fourth has no closing quote, which
// leaves whatever follows open.
std::vector<ExpectedRecord> fatal_report(std::string_view file, std::string_view message) {
  constexpr std::string_view tslog = "velloc::tslog";
  return {
      {error_level, std::string(tslog), "", true},
      {error_level, std::string(tslog), fmt::format("plugin panicked at {}:", file)},
      {error_level, std::string(tslog), "full message:", true},
      {error_level, std::string(tslog), fmt::format("panicked at '{}", message)},
      {error_level, std::string(tslog), "", true},
  };
}

std::vector<ExpectedRecord> followed_by(std::vector<ExpectedRecord> first, const std::vector<ExpectedRecord>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

::testing::AssertionResult holds_report(const std::vector<CapturedRecord>& records,
                                        const std::vector<ExpectedRecord>& expected) {
  std::size_t next = 0;
  for (const CapturedRecord& record : records) {
    // Matching is greedy and in order, and comes before the level test so that expected warnings
    // and errors are consumed. With A and B expected, the errors A, B, B fail at the second B,
    // because next has already reached 2. Unmatched records below warn level are skipped.
    if (next < expected.size() && matches(record, expected[next])) {
      ++next;
    } else if (record.level >= warn_level) {
      return ::testing::AssertionFailure() << "unexpected record " << record.level << " [" << record.module_path
                                           << "] \"" << record.message << "\" in:" << describe(records);
    }
  }
  if (next < expected.size()) {
    const ExpectedRecord& missing = expected[next];
    return ::testing::AssertionFailure() << "missing record " << missing.level << " [" << missing.module_path << "] \""
                                         << missing.message << "\"" << (missing.whole ? "" : "...")
                                         << " in:" << describe(records);
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult eventually_holds_report(const std::vector<ExpectedRecord>& expected, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // Each round judges a fresh snapshot from its start, so a report that is still incomplete can
    // pass later. The check precedes the deadline test, so it runs at least once, and a timeout
    // returns the last failure with its records.
    auto held = holds_report(CapturedLog::records(), expected);
    if (held || std::chrono::steady_clock::now() > deadline) return held;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

::testing::AssertionResult returns(const std::function<void()>& call, int seconds) {
  struct Outcome {
    std::atomic<bool> started{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> unwound{false};
  };
  struct Start {
    std::shared_ptr<Outcome> outcome;
    std::function<void()> call;
  };
  // Shared with the thread, which outlives this call when it never returns.
  auto outcome = std::make_shared<Outcome>();
  auto start = std::make_unique<Start>(Start{outcome, call});
  // A plain function pointer is what the thread takes, so the lambda captures nothing and gets its
  // state through raw. An exception leaving a noexcept function would end the process, hence the
  // catch of everything.
  const auto run = [](void* raw) noexcept {
    const std::unique_ptr<Start> own(static_cast<Start*>(raw));
    own->outcome->started = true;
    try {
      own->call();
    } catch (...) {
      own->outcome->unwound = true;
    }
    // Set last: a waiter that sees returned can then rely on unwound being final.
    own->outcome->returned = true;
  };
  // Until the start succeeds, the unique_ptr still owns the state and frees it on failure.
  if (!platform::start_detached_thread(run, start.get())) {
    return ::testing::AssertionFailure() << "no thread could be started for the call";
  }
  // The thread may have deleted the state by now; release only drops the pointer and does not
  // touch it.
  start.release();  // the thread's own now
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!outcome->returned) {
    if (std::chrono::steady_clock::now() > deadline) {
      return ::testing::AssertionFailure()
             << (outcome->started ? "the call did not return within " : "the thread for the call did not start within ")
             << seconds << " s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (outcome->unwound) return ::testing::AssertionFailure() << "an exception unwound out of the call";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult still_ticks(const Game& game) {
  // Only the difference counts, so earlier ticks do not matter: from 10 calls the counter must
  // reach exactly 12.
  const std::uint64_t before = game.usercmd_calls();
  auto ticked = returns([&] {
    game.run_tick();
    game.run_tick();
  });
  if (!ticked) return ticked << " (the game loop's tick)";
  const std::uint64_t after = game.usercmd_calls();
  if (after != before + 2) {
    return ::testing::AssertionFailure() << "two ticks ran the game's function " << after - before << " times";
  }
  return ::testing::AssertionSuccess();
}

bool logged_eventually(std::string_view prefix, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    const auto messages = CapturedLog::messages();
    if (std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); })) {
      return true;
    }
    // The deadline is tested after the search, so a record that is already there is found even
    // with a wait of 0 seconds.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace fakes::reliability
