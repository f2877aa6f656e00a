#include <windows.h>

#include <climits>

#include "platform/path_text.h"

namespace platform {

std::string path_bytes(const std::filesystem::path& path) {
  // Without WC_ERR_INVALID_CHARS the system writes U+FFFD for an unpaired
  // surrogate.
  const std::wstring& units = path.native();
  if (units.empty() || units.size() > INT_MAX / 3) return {};
  const int length = static_cast<int>(units.size());
  std::string text(static_cast<std::size_t>(length) * 3, '\0');  // three bytes at most per UTF-16 unit
  const int written = WideCharToMultiByte(CP_UTF8, 0, units.data(), length, text.data(), static_cast<int>(text.size()),
                                          nullptr, nullptr);
  text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return text;
}

}  // namespace platform
