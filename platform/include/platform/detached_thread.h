#pragma once

// A thread that nobody joins.

namespace platform {

using ThreadEntry = void (*)(void* argument) noexcept;

// Starts a thread running entry(argument); false when the system refuses.
// On Windows the thread is the system's own (CreateThread): under Wine, a
// detached thread of the C++ runtime started right after another one ended
// was seen, now and then, never to run.
bool start_detached_thread(ThreadEntry entry, void* argument) noexcept;

}  // namespace platform
