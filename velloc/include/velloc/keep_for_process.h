#pragma once

#include <string_view>

namespace velloc {

// A NUL-terminated copy of `text` in storage that lives until the process
// ends, for texts handed to the engine or a script VM, which keep the
// pointer. The storage stays reachable from a global, so leak checkers see
// it as kept on purpose.
const char* keep_for_process(std::string_view text);

}  // namespace velloc
