#include "platform/file_kind.h"

namespace platform {

FileKind file_kind(const std::filesystem::path& path, std::error_code& error) noexcept {
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  switch (status.type()) {
    case std::filesystem::file_type::not_found: error.clear(); return FileKind::Missing;
    case std::filesystem::file_type::regular: return FileKind::Regular;
    default: return FileKind::Other;
  }
}

}  // namespace platform
