/*
 * Starts a thread that is created detached, so no pthread_detach call can come after its body has
 * ended. The entry and argument travel in a heap record.
 */
#include <pthread.h>

#include <new>

#include "platform/detached_thread.h"

namespace platform {
namespace {

struct Start {
  ThreadEntry entry;
  void* argument;
};

void* run_start(void* raw) {
  // Freed before entry runs, so an entry that never returns leaks nothing; the starter frees the
  // record only when creation failed.
  const Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  start.entry(start.argument);
  return nullptr;
}

}  // namespace

bool start_detached_thread(ThreadEntry entry, void* argument) noexcept {
  auto* start = new (std::nothrow) Start{entry, argument};
  if (start == nullptr) return false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) {
    delete start;
    return false;
  }
  pthread_t thread;
  const bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                       pthread_create(&thread, &attributes, &run_start, start) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) delete start;
  return started;
}

}  // namespace platform
