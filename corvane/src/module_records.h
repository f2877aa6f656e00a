#pragma once

// What the loaders log of a module resolved for its build: the build and the
// sources of its rows, the rows found by signature, the layout values no file
// states, and, for a module that does not fit, why.

#include <string_view>

#include "corvane/resolve/resolved_module.h"
#include "corvane/resolve/sources.h"
#include "corvane/resolve/verdict.h"
#include "loaded_module.h"

namespace corvane {

// A build that a file states, or whose rows were looked for by signature, is
// named with its rows' sources and the search's counts and time, then each
// row found by signature with its address, and one warning when it takes
// layout values from the compiled-in table. A module that does not fit is
// named with the build it is (its image size and time stamp, so an operator
// can tell which game build the server runs), followed by one warning when
// what it lists cannot be used and one error per value that does not fit.
// The known build logs nothing here, so the records of a load stay as they
// always were.
void log_resolved_module(std::string_view file, const ResolvedModule& module, const GameDataSources& sources,
                         const LoadedModuleFacts& facts, const ModuleVerdict& verdict);

}  // namespace corvane
