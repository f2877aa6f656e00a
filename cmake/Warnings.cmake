# One place for the warning set, applied to every target of the project
# through corvane_warnings. Whether warnings are errors is the build's choice
# (CMAKE_COMPILE_WARNING_AS_ERROR, on in every preset; a local build can
# configure with --compile-no-warning-as-error).
add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
  -Wimplicit-fallthrough)
