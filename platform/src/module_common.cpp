/*
 * Turns a failed load or release into a readable sentence, with a remark when the system code is
 * 0.
 */
#include "platform/module.h"

namespace platform {

std::string error_text(const ModuleError& error) {
  std::string text = error.operation == ModuleError::Operation::Load ? "LoadLibraryExW failed" : "FreeLibrary failed";
  if (error.system_code == 0) text += ", but system did not report the error";
  return text;
}

}  // namespace platform
