// A module for the module tests to load: it only exports a marker.

#include "platform/abi.h"

extern "C" PLATFORM_EXPORT int platform_test_marker() { return 42; }
