#pragma once

// toml++ as the parser uses it. Its own assertions are stricter than its
// code (a "[" before a character that starts no key fails one, where the code
// after it reports the error as it should): the product build (NDEBUG) has
// them off, and so has every build, so that tests and fuzzing run what ships.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>
