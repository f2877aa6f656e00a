#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>

#include "common/expected.h"

namespace platform {

// The file of a loaded module (of the executable for a null handle), or the
// system's error code.
common::Expected<std::filesystem::path, std::uint32_t> module_file_name(HMODULE module);

}  // namespace platform
