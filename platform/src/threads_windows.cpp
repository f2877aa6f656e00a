#include <windows.h>

#include <utility>

#include "platform/threads.h"

namespace platform {
namespace {

// ntdll's walk over the threads of one process (Windows Vista on, and Wine):
// it hands out each thread's handle in turn, where a Toolhelp snapshot lists
// every thread of the system and took most of an enable's time under Wine.
using NtGetNextThread = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes, ULONG flags,
                                     HANDLE* next);
constexpr LONG status_no_more_entries = static_cast<LONG>(0x8000001A);

NtGetNextThread next_thread_function() {
  static const auto function = reinterpret_cast<NtGetNextThread>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
  return function;
}

}  // namespace

common::Expected<FrozenThreads, std::uint32_t> FrozenThreads::freeze_others() {
  const NtGetNextThread next_thread = next_thread_function();
  if (next_thread == nullptr) return common::Unexpected{static_cast<std::uint32_t>(ERROR_PROC_NOT_FOUND)};
  const DWORD self = GetCurrentThreadId();
  constexpr ACCESS_MASK access =
      THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT | THREAD_QUERY_INFORMATION | SYNCHRONIZE;

  // The thread list is built in full before anything is suspended.
  FrozenThreads frozen({});
  for (HANDLE thread = nullptr;;) {
    HANDLE next = nullptr;
    const LONG status = next_thread(GetCurrentProcess(), thread, access, 0, 0, &next);
    if (thread != nullptr) {
      if (GetThreadId(thread) == self) {
        CloseHandle(thread);
      } else {
        frozen.threads_.push_back({thread, 0});
      }
    }
    if (status == status_no_more_entries) break;
    if (status != 0) {
      // Nothing is suspended yet: the handles are closed, none resumed.
      for (const SuspendedThread& listed : frozen.threads_) CloseHandle(listed.handle);
      frozen.threads_.clear();
      return common::Unexpected{static_cast<std::uint32_t>(status)};
    }
    thread = next;
  }

  for (std::size_t i = 0; i < frozen.threads_.size();) {
    const HANDLE thread = frozen.threads_[i].handle;
    if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
      ++i;
      continue;
    }
    // Only a thread that has ended since it was listed may stay out.
    const DWORD error = GetLastError();
    const bool ended = WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    CloseHandle(thread);
    frozen.threads_.erase(frozen.threads_.begin() + static_cast<std::ptrdiff_t>(i));
    if (!ended) return common::Unexpected{static_cast<std::uint32_t>(error)};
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
    if (WaitForSingleObject(thread.handle, 0) != WAIT_OBJECT_0)
      return common::Unexpected{static_cast<std::uint32_t>(error)};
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
