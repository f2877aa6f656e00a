#pragma once

// What the reliability tables check after an induced failure or a bad input:
// the host log holds the expected report, the boundary returned with nothing
// unwinding out of it, and the game loop still ticks.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/game.h"
#include "velloc/testing/captured_log.h"

namespace fakes::reliability {

inline constexpr std::int32_t info_level = 2;
inline constexpr std::int32_t warn_level = 3;
inline constexpr std::int32_t error_level = 4;

// One record a case expects in the host log: its level, its module path and
// its message, whole or only its beginning.
struct ExpectedRecord {
  std::int32_t level;
  std::string module_path;
  std::string message;
  bool whole = false;
};

// The five records of a fatal failure raised in `file` (a path below the
// repository root) with a message beginning `message`.
std::vector<ExpectedRecord> fatal_report(std::string_view file, std::string_view message);

// `first` followed by `then`.
std::vector<ExpectedRecord> followed_by(std::vector<ExpectedRecord> first, const std::vector<ExpectedRecord>& then);

// The expected records appear in `records` in this order, and no other record
// at warn or error level does.
::testing::AssertionResult holds_report(const std::vector<velloc::testing::CapturedRecord>& records,
                                        const std::vector<ExpectedRecord>& expected);

// holds_report, waiting up to `seconds` for records that threads of the
// plugin's own still have to log.
::testing::AssertionResult eventually_holds_report(const std::vector<ExpectedRecord>& expected, int seconds = 60);

// Runs `call` on a thread of its own, as a host or game thread calls in: it
// must return within `seconds`, with no exception unwinding out of it.
::testing::AssertionResult returns(const std::function<void()>& call, int seconds = 60);

// The game loop runs two more ticks, and both reach the game's own
// user-command function.
::testing::AssertionResult still_ticks(const Game& game);

// Waits up to `seconds` until some record's message begins with `prefix`.
bool logged_eventually(std::string_view prefix, int seconds = 60);

}  // namespace fakes::reliability
