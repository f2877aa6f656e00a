#include <utility>

#include "platform/threads.h"

namespace platform {

// No thread of the process is suspended here (see threads.h).
common::Expected<FrozenThreads, std::uint32_t> FrozenThreads::freeze_others() { return FrozenThreads({}); }

FrozenThreads::FrozenThreads(std::vector<SuspendedThread> threads) noexcept : threads_(std::move(threads)) {}

FrozenThreads::FrozenThreads(FrozenThreads&& other) noexcept : threads_(std::move(other.threads_)) {
  other.threads_.clear();
}

FrozenThreads::~FrozenThreads() = default;

void FrozenThreads::move_instruction_pointers(std::span<const InstructionMove>) noexcept {}

}  // namespace platform
