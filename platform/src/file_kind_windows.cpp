#include <windows.h>

#include "platform/file_kind.h"

namespace platform {

FileKind file_kind(const std::filesystem::path& path, std::error_code& error) noexcept {
  error.clear();
  // No access asked for: the handle only tells what the name is, and opening
  // it neither reads nor waits. Backup semantics open a folder, too.
  const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return FileKind::Missing;
    error.assign(static_cast<int>(code), std::system_category());
    return FileKind::Other;
  }
  FileKind kind = FileKind::Other;
  if (GetFileType(handle) == FILE_TYPE_DISK) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(handle, &information)) {
      error.assign(static_cast<int>(GetLastError()), std::system_category());
    } else if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      kind = FileKind::Regular;
    }
  }
  CloseHandle(handle);
  return kind;
}

}  // namespace platform
