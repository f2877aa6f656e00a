#pragma once

// What a path names, told without opening it for reading: opening a FIFO
// for reading waits for a writer.

#include <filesystem>
#include <system_error>

namespace platform {

enum class FileKind {
  Missing,  // nothing under the name, or a folder on the way missing
  Regular,  // a file of bytes on a disk
  Other,    // a folder, a FIFO, a device, a socket
};

// The kind of what `path` names; `error` is set when it cannot be told.
// Under Wine a FIFO or a device under the name is `Other`, as natively:
// Wine's file attributes refuse such a name as if it were not there.
FileKind file_kind(const std::filesystem::path& path, std::error_code& error) noexcept;

}  // namespace platform
