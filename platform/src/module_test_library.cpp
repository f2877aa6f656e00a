// A module for the module tests to load: it exports a marker function and an
// object.

#include "platform/abi.h"

extern "C" {
PLATFORM_EXPORT int platform_test_marker() { return 42; }
PLATFORM_EXPORT int platform_test_object[64] = {1};
}
