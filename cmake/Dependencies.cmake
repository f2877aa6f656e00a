# Every library comes from Debian's packages (scripts/setup installs them).

# Header-only libraries serve both builds from Debian's /usr/include. The cross
# build must not see the rest of /usr/include (glibc's headers), so each
# library's folder is linked into an include directory of its own.
set(CORVANE_HEADER_ONLY_DIR "${CMAKE_BINARY_DIR}/header-only")
function(corvane_header_only_library target header)
  find_path(${target}_ROOT ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  string(REGEX MATCH "^[^/]+" folder "${header}")
  file(MAKE_DIRECTORY "${CORVANE_HEADER_ONLY_DIR}")
  file(CREATE_LINK "${${target}_ROOT}/${folder}" "${CORVANE_HEADER_ONLY_DIR}/${folder}" SYMBOLIC)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE "${CORVANE_HEADER_ONLY_DIR}")
endfunction()

corvane_header_only_library(fmt_header_only fmt/format.h)
target_compile_definitions(fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
corvane_header_only_library(nlohmann_json_header nlohmann/json.hpp)
# The game-data parser runs inside the plugin: parse errors are values, never
# exceptions.
corvane_header_only_library(tomlplusplus_header toml++/toml.h)
target_compile_definitions(tomlplusplus_header INTERFACE TOML_HEADER_ONLY=1 TOML_EXCEPTIONS=0)

if(CMAKE_CROSSCOMPILING)
  # Debian ships GoogleTest's sources for building it with another toolchain.
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
  # The independent x86-64 decoder that the hooking facility's decoder is
  # checked against.
  find_package(zydis CONFIG REQUIRED)
endif()
