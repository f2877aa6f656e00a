#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>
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

// The trap moves: open addressing over tables that are never freed, each
// new one twice the size of the one before and searched first. Only the
// exception handler reads them, on whatever thread trapped, so it takes no
// lock and allocates nothing: a slot's destination is written before its
// address is published.
struct TrapTable {
  explicit TrapTable(std::size_t slots, TrapTable* older)
      : capacity(slots),
        from(new std::atomic<std::uintptr_t>[slots]()),
        to(new std::atomic<std::uintptr_t>[slots]()),
        next(older) {}
  std::size_t capacity;  // a power of two
  std::atomic<std::uintptr_t>* from;
  std::atomic<std::uintptr_t>* to;
  std::size_t used = 0;
  TrapTable* next;
};

std::size_t slot_of(std::uintptr_t address, std::size_t capacity) {
  return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15u) >> 32) & (capacity - 1);
}

std::atomic<TrapTable*> TRAP_TABLES{nullptr};

// The destination slot of `address`, in the newest table that holds it.
std::atomic<std::uintptr_t>* trap_slot(std::uintptr_t address) noexcept {
  for (const TrapTable* table = TRAP_TABLES.load(std::memory_order_acquire); table != nullptr; table = table->next) {
    for (std::size_t slot = slot_of(address, table->capacity);; slot = (slot + 1) & (table->capacity - 1)) {
      const std::uintptr_t from = table->from[slot].load(std::memory_order_acquire);
      if (from == 0) break;
      if (from == address) return &table->to[slot];
    }
  }
  return nullptr;
}

LONG CALLBACK on_trap(EXCEPTION_POINTERS* exception) noexcept {
  if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_BREAKPOINT) return EXCEPTION_CONTINUE_SEARCH;
  const auto address = reinterpret_cast<std::uintptr_t>(exception->ExceptionRecord->ExceptionAddress);
  const std::atomic<std::uintptr_t>* const destination = trap_slot(address);
  if (destination == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  // The thread has just run this byte, so it can be read.
  const bool still_a_trap = *reinterpret_cast<const volatile std::uint8_t*>(address) == 0xCC;
  exception->ContextRecord->Rip = still_a_trap ? destination->load(std::memory_order_acquire) : address;
  return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool add_trap_moves(std::span<const InstructionMove> moves) {
  static std::mutex& mutex = *new std::mutex;  // never destroyed, as the tables
  const std::lock_guard lock(mutex);
  // Removed when the module holding it is unloaded, so that no exception
  // of the process reaches code that is gone.
  struct Handler {
    void* handle = AddVectoredExceptionHandler(1, &on_trap);
    ~Handler() {
      if (handle != nullptr) RemoveVectoredExceptionHandler(handle);
    }
  };
  static const Handler handler;
  if (handler.handle == nullptr) return false;
  for (const InstructionMove& move : moves) {
    // Code hooked again (a new trampoline) moves its threads to the new one.
    if (std::atomic<std::uintptr_t>* const known = trap_slot(move.from)) {
      known->store(move.to, std::memory_order_release);
      continue;
    }
    TrapTable* head = TRAP_TABLES.load(std::memory_order_relaxed);
    if (head == nullptr || (head->used + 1) * 2 > head->capacity) {
      head = new TrapTable(head == nullptr ? 1024 : head->capacity * 2, head);
      TRAP_TABLES.store(head, std::memory_order_release);
    }
    std::size_t slot = slot_of(move.from, head->capacity);
    while (head->from[slot].load(std::memory_order_relaxed) != 0) slot = (slot + 1) & (head->capacity - 1);
    head->to[slot].store(move.to, std::memory_order_relaxed);
    head->from[slot].store(move.from, std::memory_order_release);
    ++head->used;
  }
  return true;
}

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
