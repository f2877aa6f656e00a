#include <system_error>
#include <thread>

#include "platform/detached_thread.h"

namespace platform {

bool start_detached_thread(ThreadEntry entry, void* argument) noexcept {
  try {
    std::thread([entry, argument] { entry(argument); }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace platform
