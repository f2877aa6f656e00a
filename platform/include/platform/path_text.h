#pragma once

// A path's characters as bytes of text, for a log line.

#include <filesystem>
#include <string>

namespace platform {

// Where the system holds paths as UTF-16 (Windows), the path as UTF-8, with
// one U+FFFD for every unpaired surrogate. Elsewhere the path's own bytes,
// which need not be UTF-8.
std::string path_bytes(const std::filesystem::path& path);

}  // namespace platform
