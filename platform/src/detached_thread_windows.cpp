/*
 * Starts a system thread and hands it the entry and argument in a heap record, which the new
 * thread frees before running the entry.
 */
#include <windows.h>

#include <new>

#include "platform/detached_thread.h"

namespace platform {
namespace {

struct Start {
  ThreadEntry entry;
  void* argument;
};

DWORD WINAPI run_start(void* raw) {
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  start.entry(start.argument);
  return 0;
}

}  // namespace

bool start_detached_thread(ThreadEntry entry, void* argument) noexcept {
  auto* start = new (std::nothrow) Start{entry, argument};
  if (start == nullptr) return false;
  HANDLE thread = CreateThread(nullptr, 0, &run_start, start, 0, nullptr);
  if (thread == nullptr) {
    delete start;
    return false;
  }
  // Closing the handle does not stop the thread; it only gives up the means to join it.
  CloseHandle(thread);
  return true;
}

}  // namespace platform
