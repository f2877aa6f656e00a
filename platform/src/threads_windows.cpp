#include <windows.h>
#include <tlhelp32.h>

#include <utility>

#include "platform/threads.h"

namespace platform {

Expected<FrozenThreads, std::uint32_t> FrozenThreads::freeze_others() {
  const DWORD process = GetCurrentProcessId();
  const DWORD self = GetCurrentThreadId();

  // The thread list is built in full before anything is suspended.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Unexpected{static_cast<std::uint32_t>(GetLastError())};
  std::vector<DWORD> ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == process && entry.th32ThreadID != self) ids.push_back(entry.th32ThreadID);
  }
  CloseHandle(snapshot);

  std::vector<SuspendedThread> threads;
  threads.reserve(ids.size());
  FrozenThreads frozen(std::move(threads));
  for (const DWORD id : ids) {
    HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT |
                                   THREAD_QUERY_INFORMATION | SYNCHRONIZE,
                               FALSE, id);
    if (thread == nullptr) continue;  // it has ended since the snapshot
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      CloseHandle(thread);
      continue;
    }
    frozen.threads_.push_back({thread, 0});
  }

  // SuspendThread returns before the thread has stopped; reading its context
  // waits until it has. A thread whose context cannot be read has either
  // ended or may still be running, and then nothing may be changed.
  for (std::size_t i = 0; i < frozen.threads_.size();) {
    SuspendedThread& thread = frozen.threads_[i];
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (GetThreadContext(thread.handle, &context)) {
      thread.instruction_pointer = context.Rip;
      ++i;
      continue;
    }
    const DWORD error = GetLastError();
    if (WaitForSingleObject(thread.handle, 0) != WAIT_OBJECT_0) return Unexpected{static_cast<std::uint32_t>(error)};
    CloseHandle(thread.handle);
    frozen.threads_.erase(frozen.threads_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return frozen;
}

FrozenThreads::FrozenThreads(std::vector<SuspendedThread> threads) noexcept : threads_(std::move(threads)) {}

FrozenThreads::FrozenThreads(FrozenThreads&& other) noexcept : threads_(std::move(other.threads_)) {
  other.threads_.clear();
}

FrozenThreads::~FrozenThreads() {
  for (const SuspendedThread& thread : threads_) {
    ResumeThread(thread.handle);
    CloseHandle(thread.handle);
  }
}

void FrozenThreads::move_instruction_pointers(std::span<const InstructionMove> moves) noexcept {
  for (const SuspendedThread& thread : threads_) {
    for (const InstructionMove& move : moves) {
      if (thread.instruction_pointer != move.from) continue;
      CONTEXT context{};
      context.ContextFlags = CONTEXT_CONTROL;
      if (GetThreadContext(thread.handle, &context)) {
        context.Rip = move.to;
        SetThreadContext(thread.handle, &context);
      }
      break;
    }
  }
}

}  // namespace platform
