#pragma once

// Forced into every source of the fuzz build (clang 14 with Debian's
// libstdc++ 12), which lacks two things the project's code uses:
//
// - std::source_location: libstdc++ defines it only for a compiler that has
//   __builtin_source_location (clang 15 on). This one is made of the
//   builtins clang 14 has, which a default argument evaluates at its caller,
//   as the real one does.
// - a usable std::ranges::subrange (and so std::ranges::unique): clang 14
//   checks the constraints of view_interface's members while subrange, which
//   derives from it, is still incomplete, and rejects every subrange. Here
//   subrange derives from an empty view_interface instead. The project's code
//   uses none of those members; code that did would fail to compile, never
//   behave differently.

#if defined(__clang__) && __clang_major__ == 14 && __cplusplus >= 202002L

#include <cstdint>
#include <ranges>
#include <version>

#ifndef __cpp_lib_source_location
namespace std {

struct source_location {
  static constexpr source_location current(uint_least32_t line = __builtin_LINE(),
                                           uint_least32_t column = __builtin_COLUMN(),
                                           const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION()) noexcept {
    source_location location;
    location.line_ = line;
    location.column_ = column;
    location.file_ = file;
    location.function_ = function;
    return location;
  }

  constexpr source_location() noexcept = default;
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return column_; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }

 private:
  uint_least32_t line_ = 0;
  uint_least32_t column_ = 0;
  const char* file_ = "";
  const char* function_ = "";
};

}  // namespace std
#endif

namespace std::ranges {

template <class Iterator, class Sentinel, subrange_kind Kind>
  requires is_class_v<subrange<Iterator, Sentinel, Kind>>
class view_interface<subrange<Iterator, Sentinel, Kind>> {};

}  // namespace std::ranges

#endif
