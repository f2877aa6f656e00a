#pragma once

// What the harness hooks in a loaded module: every function it exports, jump
// thunks followed to the code they lead to, and a seeded random sample of the
// function starts its file's exception directory lists.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "binfile/binary_image.h"

namespace real_dll {

struct HookTargets {
  std::vector<std::uintptr_t> addresses;  // distinct, in address order

  std::size_t exports = 0;           // entries of the export table
  std::size_t exported_code = 0;     // distinct functions they lead to in the module
  std::size_t thunks_followed = 0;   // exports that lead there through a jump
  std::size_t not_code = 0;          // left out: the build guard finds no executable memory there
  std::size_t to_other_modules = 0;  // left out: a thunk into another module
  std::size_t listed = 0;            // function starts the exception directory lists
  std::size_t sampled = 0;
  std::size_t sampled_exported = 0;  // sampled starts that an export leads to as well
};

// `image` is the module's file, loaded at `base`.
HookTargets hook_targets(std::uintptr_t base, const binfile::BinaryImage& image, std::size_t sample,
                         std::uint64_t seed);

}  // namespace real_dll
