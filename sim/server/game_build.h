#pragma once

// Mismatched builds of the game: game directories of their own beside the
// ordinary one (mismatched/FORM), in which one module no longer fits the
// offsets the plugin knows. The plugin finds the game's modules beside the
// running executable, so a server asked for such a build runs the copy of
// itself in that build's directory.

#include <optional>
#include <string>
#include <string_view>

namespace sim {

// The forms, for the option's usage text.
std::string_view game_build_names();
bool is_game_build(std::string_view form);

// Whether the running executable sits in the directory of `form`.
bool runs_in_game_build(std::string_view form);

// For a program asked for `form` that does not run in its directory: runs
// the copy there and gives the status to exit with (1, with the reason on
// stderr under `program`'s name, when the copy cannot start). Nothing when
// no form was asked for or this is already the copy.
std::optional<int> run_elsewhere_for_game_build(const std::optional<std::string>& form, std::string_view program,
                                                int argc, char** argv);

}  // namespace sim
