#pragma once

// Keeping the other threads of the process still while code bytes change.
//
// Windows: every other thread that exists when the freeze starts is suspended
// until the freeze ends, and a suspended thread can be moved off the bytes
// being changed. SuspendThread only asks the thread to stop, so the freeze
// returns only once every one of them has stopped. POSIX has no way to suspend one thread of a process from
// another: the freeze there is empty, and callers make each change with a
// single atomic store instead (see the hooking facility's README).

#include <cstdint>
#include <span>
#include <vector>

#include "common/expected.h"

namespace platform {

// An instruction that moves: a frozen thread about to execute the one at
// `from` continues at `to`.
struct InstructionMove {
  std::uintptr_t from;
  std::uintptr_t to;
};

#if defined(_WIN32)
// From now on, a thread that runs an int3 at a move's `from` continues at
// its `to`; one that finds the int3 gone once it is handled (the byte
// written back) runs what is there now. For code patched while other
// threads run, whose patch puts int3 where a thread may still be. Kept for
// the life of the process, a later move from the same address replacing
// the earlier; safe to call from several threads. False when
// the handler cannot be installed.
bool add_trap_moves(std::span<const InstructionMove> moves);
#endif

class FrozenThreads {
 public:
  // Suspends every other thread of the process and waits until each has
  // stopped; the error is the system's code when the threads cannot be
  // listed, or one that is still running cannot be suspended or seen to stop
  // (none stays suspended then). Allocates only before the first thread is suspended, so a thread
  // frozen inside the heap cannot block it.
  static common::Expected<FrozenThreads, std::uint32_t> freeze_others();

  FrozenThreads(FrozenThreads&& other) noexcept;
  FrozenThreads& operator=(FrozenThreads&&) = delete;
  FrozenThreads(const FrozenThreads&) = delete;
  FrozenThreads& operator=(const FrozenThreads&) = delete;
  // Resumes every thread this freeze suspended.
  ~FrozenThreads();

  // Moves every frozen thread whose instruction pointer equals a `from`.
  void move_instruction_pointers(std::span<const InstructionMove> moves) noexcept;

 private:
  struct SuspendedThread {
    void* handle;
    std::uintptr_t instruction_pointer;  // where it stopped
  };

  explicit FrozenThreads(std::vector<SuspendedThread> threads) noexcept;

  std::vector<SuspendedThread> threads_;
};

}  // namespace platform
