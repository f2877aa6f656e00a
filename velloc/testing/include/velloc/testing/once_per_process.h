#pragma once

// For tests that leave the process in a state no other test may start from
// (a plugin's global slots filled, its threads running): ctest runs each case
// in a process of its own, and a second such case in one process fails.
// Skipping it would pass a case that never ran.

#include <gtest/gtest.h>

#include <string>

namespace velloc::testing {

inline ::testing::AssertionResult first_in_process() {
  static std::string first;  // the case that took the process, empty while none did
  const ::testing::TestInfo* current = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = current == nullptr ? "?" : std::string(current->test_suite_name()) + "." + current->name();
  if (first.empty()) {
    first = name;
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << name << " needs a process of its own, and " << first
                                       << " already ran in this one: run each case alone, as ctest does";
}

}  // namespace velloc::testing

// In a test body or a fixture's SetUp: ends the case as failed unless it is the
// first of its kind in the process.
#define VELLOC_ONCE_PER_PROCESS() ASSERT_TRUE(::velloc::testing::first_in_process())
