#pragma once

// Which module's file holds code or data of this process: how a module finds
// the files that lie beside it, wherever it was loaded from.

#include <cstdint>
#include <filesystem>

#include "common/expected.h"

namespace platform {

// The full path of the module whose image holds `address` (the running
// executable for an address in it), or the system's error code: 0 natively,
// where dladdr reports none.
common::Expected<std::filesystem::path, std::uint32_t> module_path_of(const void* address);

}  // namespace platform
