#pragma once

// A fixed workload through libvips' C API, in the libvips DLL loaded from its
// file: noise made, resized, sharpened, blurred, converted to CIE Lab and
// back, encoded to JPEG, PNG, WebP and GIF in memory and four of those
// decoded again, every output hashed. Its thread pool keeps every core busy
// for seconds. The few functions it calls are resolved by name and declared
// in vips_workload.cpp from the library's documentation.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "platform/module.h"

namespace real_dll {

struct Output {
  std::string_view name;
  std::uint64_t hash;  // FNV-1a over the bytes
  std::size_t bytes;
};

// The workload's outputs, in their fixed order.
using Outputs = std::vector<Output>;

class VipsWorkload {
 public:
  // Loads the DLL, resolves the functions, starts libvips and turns its
  // operation cache off, so that every run computes everything again.
  static common::Expected<VipsWorkload, std::string> load(const std::filesystem::path& dll);

  // One run; `done` counts the outputs finished so far, for a thread that
  // waits until the run is under way.
  common::Expected<Outputs, std::string> run(std::atomic<std::size_t>& done) const;

  const platform::LoadedModule& module() const noexcept { return module_; }

  struct Api;  // the functions resolved

 private:
  VipsWorkload(platform::LoadedModule module, const Api* api) : module_(module), api_(api) {}

  platform::LoadedModule module_;
  const Api* api_;  // lives as long as the process: the DLL is never released
};

// "name hash" pairs, one output after another on one line.
std::string outputs_text(const Outputs& outputs);

}  // namespace real_dll
