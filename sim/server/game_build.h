#pragma once

// Mismatched builds of the game: game directories of their own beside the
// ordinary one (mismatched/FORM), in which one module no longer fits the
// offsets the plugin knows. The plugin finds the game's modules beside the
// running executable, so a server asked for such a build runs the copy of
// itself in that build's directory.

#include <string>
#include <string_view>

#include "platform/expected.h"

namespace sim {

// The forms, for the option's usage text.
std::string_view game_build_names();
bool is_game_build(std::string_view form);

// Whether the running executable sits in the directory of `form`.
bool runs_in_game_build(std::string_view form);

// Runs the copy of the running executable in the directory of `form`, with
// the same arguments and working directory, and returns its exit code; an
// error text when it cannot be started. Natively the copy replaces this
// process and nothing returns but an error.
platform::Expected<int, std::string> run_in_game_build(std::string_view form, int argc, char** argv);

}  // namespace sim
