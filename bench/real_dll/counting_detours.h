#pragma once

// Replacements that count their calls and go on to the original, one
// generated stub per hook:
//
//   lock inc qword [rip + count]
//   jmp qword [rip + original]
//
// It changes no register but the status flags, which no caller expects to
// survive a call, and no stack slot: the hooked function sees its caller's
// registers and stack exactly.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/expected.h"

namespace real_dll {

class CountingDetours {
 public:
  // `count` stubs, each jumping through an original that is not set yet.
  static common::Expected<CountingDetours, std::string> allocate(std::size_t count);

  void* detour(std::size_t index) const noexcept;
  // Where stub `index` goes on to: the hook's trampoline. Set before the
  // hook is enabled.
  void set_original(std::size_t index, std::uintptr_t original) noexcept;
  // The calls stub `index` has counted so far.
  std::uint64_t calls(std::size_t index) const noexcept;

 private:
  CountingDetours(std::uint8_t* stubs, std::uintptr_t* originals, std::uint64_t* counts)
      : stubs_(stubs), originals_(originals), counts_(counts) {}

  // Never released: a thread may still be inside a stub when the process
  // ends.
  std::uint8_t* stubs_;
  std::uintptr_t* originals_;
  std::uint64_t* counts_;
};

}  // namespace real_dll
