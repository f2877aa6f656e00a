#pragma once

// A harness's assertion: a broken rule aborts, so libFuzzer keeps the input
// and reports it as a crash.

#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <type_traits>

namespace fuzz {

// `what` is a text, or a function that makes it, called only on failure.
template <class What>
void check(bool holds, What&& what, std::source_location where = std::source_location::current()) {
  if (holds) return;
  std::string text;
  if constexpr (std::is_invocable_v<What>) {
    text = what();
  } else {
    text = what;
  }
  std::fprintf(stderr, "%s:%u: check failed: %s\n", where.file_name(), static_cast<unsigned>(where.line()),
               text.c_str());
  std::abort();
}

// "c3 cc 90", for messages.
inline std::string hex(const void* data, std::size_t size) {
  std::string text;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    char digits[4];
    std::snprintf(digits, sizeof digits, i == 0 ? "%02x" : " %02x", bytes[i]);
    text += digits;
  }
  return text;
}

}  // namespace fuzz
