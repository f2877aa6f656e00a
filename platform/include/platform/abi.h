#pragma once

// Every function that crosses the host or game boundary uses the Windows x64
// calling convention, in the Windows build (where it is the default) and in
// the native build alike, so both builds exercise the same boundary.
#define PLATFORM_MSABI __attribute__((ms_abi))

#if defined(_WIN32)
#define PLATFORM_EXPORT __declspec(dllexport)
#else
#define PLATFORM_EXPORT __attribute__((visibility("default")))
#endif
