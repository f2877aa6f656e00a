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

  std::vector<void*> handles;
  handles.reserve(ids.size());
  FrozenThreads frozen(std::move(handles));
  for (const DWORD id : ids) {
    HANDLE thread =
        OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION,
                   FALSE, id);
    if (thread == nullptr) continue;  // it has ended since the snapshot
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
      CloseHandle(thread);
      continue;
    }
    frozen.threads_.push_back(thread);
  }
  return frozen;
}

FrozenThreads::FrozenThreads(std::vector<void*> threads) noexcept : threads_(std::move(threads)) {}

FrozenThreads::FrozenThreads(FrozenThreads&& other) noexcept : threads_(std::move(other.threads_)) {
  other.threads_.clear();
}

FrozenThreads::~FrozenThreads() {
  for (void* thread : threads_) {
    ResumeThread(thread);
    CloseHandle(thread);
  }
}

void FrozenThreads::move_instruction_pointers(std::span<const InstructionMove> moves) noexcept {
  for (void* thread : threads_) {
    // Suspension is asynchronous; reading the context waits until it holds.
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL;
    if (!GetThreadContext(thread, &context)) continue;
    for (const InstructionMove& move : moves) {
      if (context.Rip == move.from) {
        context.Rip = move.to;
        SetThreadContext(thread, &context);
        break;
      }
    }
  }
}

}  // namespace platform
