#include <windows.h>

#include <vector>

#include "module_file_name_windows.h"
#include "platform/module_path.h"

namespace platform {

common::Expected<std::filesystem::path, std::uint32_t> module_file_name(HMODULE module) {
  // The path may be longer than MAX_PATH: grow until it fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    SetLastError(0);
    const DWORD length = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return common::Unexpected{static_cast<std::uint32_t>(GetLastError())};
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768) return common::Unexpected{static_cast<std::uint32_t>(ERROR_INSUFFICIENT_BUFFER)};
    buffer.resize(buffer.size() * 2);
  }
}

common::Expected<std::filesystem::path, std::uint32_t> module_path_of(const void* address) {
  // The system reads a null address as the executable's name.
  if (address == nullptr) return common::Unexpected{static_cast<std::uint32_t>(ERROR_INVALID_ADDRESS)};
  // The handle is only looked at, never released: the module stays as loaded.
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(address), &module)) {
    return common::Unexpected{static_cast<std::uint32_t>(GetLastError())};
  }
  return module_file_name(module);
}

}  // namespace platform
