#pragma once

// A thread that nobody joins.

namespace platform {

using ThreadEntry = void (*)(void* argument) noexcept;

// Starts a thread running entry(argument), detached from its start; false when
// the system refuses. Never a std::thread detached once running: when its body
// ends before pthread_detach, mingw-w64's winpthreads pools the thread's record
// while the thread's exit notification still holds it, and that notification
// then wipes the record of the next thread given it, which exits without
// running (or the process crashes). Windows serialises thread exit and start
// as Wine does, so the race is not Wine's: there the thread is the system's
// own (CreateThread).
bool start_detached_thread(ThreadEntry entry, void* argument) noexcept;

}  // namespace platform
