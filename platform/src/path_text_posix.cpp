/*
 * Returns a path's native bytes unchanged, without checking their encoding.
 */
#include "platform/path_text.h"

namespace platform {

std::string path_bytes(const std::filesystem::path& path) { return path.native(); }

}  // namespace platform
