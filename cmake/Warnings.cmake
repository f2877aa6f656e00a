# One place for the warning set, applied to every target of the project
# through corvane_warnings. Whether warnings are errors is the build's choice
# (CMAKE_COMPILE_WARNING_AS_ERROR, on in every preset that CI builds; a local
# build can configure with --compile-no-warning-as-error). native-release
# leaves it off: GCC 12 at -O2 reports false -Wrestrict inside libstdc++'s
# string concatenation.
add_library(corvane_warnings INTERFACE)
add_library(corvane::warnings ALIAS corvane_warnings)
target_compile_options(corvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
  -Wimplicit-fallthrough)
