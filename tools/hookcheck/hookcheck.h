#pragma once

// The prologue inspection tool: for each function start of a module file,
// the lengths of its first instructions and whether a hook fits there.

#include <ostream>
#include <span>
#include <string>

namespace hookcheck {

// Runs the tool on its arguments (without the program name); returns the
// exit status.
int run(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

}  // namespace hookcheck
