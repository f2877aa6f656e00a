// Executable memory near given addresses, shared by the systems: small
// requests are carved out of blocks of 64 KiB, each placed once in the free
// range nearest to the address that first needed it and reused for every
// later request whose window it lies in.

#include <algorithm>
#include <mutex>
#include <vector>

#include "memory_system.h"
#include "platform/memory.h"

namespace platform {
namespace {

constexpr std::size_t block_size = 64 * 1024;
constexpr std::size_t slot_alignment = 16;

std::uintptr_t align_down(std::uintptr_t value, std::uintptr_t alignment) { return value - value % alignment; }
std::uintptr_t align_up(std::uintptr_t value, std::uintptr_t alignment) {
  return align_down(value + alignment - 1, alignment);
}

struct Block {
  std::uintptr_t begin;
  std::size_t size;
  std::size_t used;
};

struct Blocks {
  std::mutex mutex;
  std::vector<Block> blocks;
  std::size_t committed = 0;
};

Blocks& blocks() {
  static Blocks& all = *new Blocks;  // never destroyed: the memory is never released
  return all;
}

// Maps `size` bytes starting in [lowest, highest], at the start of a free
// range's room nearest to `preferred` that holds them.
common::Expected<std::uintptr_t, MemoryError> map_nearest(std::uintptr_t lowest, std::uintptr_t highest,
                                                          std::uintptr_t preferred, std::size_t size) {
  const std::uintptr_t granularity = system::allocation_granularity();
  const auto ranges = system::free_ranges(lowest, highest);
  if (!ranges) return common::Unexpected{ranges.error()};

  std::vector<std::uintptr_t> starts;
  for (const system::FreeRange& range : *ranges) {
    if (range.end - range.begin < size) continue;
    const std::uintptr_t first = std::max(range.begin, lowest);
    const std::uintptr_t last = std::min(range.end - size, highest);
    if (first > last) continue;
    std::uintptr_t start = align_down(std::clamp(preferred, first, last), granularity);
    if (start < first) start = align_up(first, granularity);
    if (start >= first && start <= last) starts.push_back(start);
  }
  const auto distance = [preferred](std::uintptr_t start) {
    return start > preferred ? start - preferred : preferred - start;
  };
  std::ranges::sort(starts, {}, distance);
  for (const std::uintptr_t start : starts) {
    if (const auto memory = system::map_executable(start, size)) return *memory;
  }
  return common::Unexpected{MemoryError{MemoryError::Operation::Allocate, 0}};
}

}  // namespace

common::Expected<std::uintptr_t, MemoryError> allocate_executable(std::uintptr_t lowest, std::uintptr_t highest,
                                                                  std::uintptr_t preferred, std::size_t size) {
  if (lowest > highest) return common::Unexpected{MemoryError{MemoryError::Operation::Allocate, 0}};
  const std::size_t slot = align_up(std::max<std::size_t>(size, 1), slot_alignment);
  Blocks& all = blocks();
  const std::lock_guard lock(all.mutex);
  for (Block& block : all.blocks) {
    const std::uintptr_t start = block.begin + block.used;
    if (start >= lowest && start <= highest && block.size - block.used >= slot) {
      block.used += slot;
      return start;
    }
  }

  const std::size_t reserved = std::max(block_size, align_up(slot, system::allocation_granularity()));
  preferred = std::clamp(preferred, lowest, highest);
  const auto memory = map_nearest(lowest, highest, preferred, reserved);
  if (!memory) return memory;
  all.blocks.push_back({*memory, reserved, slot});
  all.committed += reserved;
  return *memory;
}

common::Expected<void, MemoryError> reserve_executable(std::uintptr_t address, std::size_t size) {
  if (address % block_size != 0 || !system::reserve(address, size)) {
    return common::Unexpected{MemoryError{MemoryError::Operation::Allocate, 0}};
  }
  return {};
}

common::Expected<void, MemoryError> commit_executable(std::uintptr_t address, std::size_t size) {
  const std::uintptr_t page = page_size();
  const std::uintptr_t begin = align_down(address, page);
  const std::uintptr_t end = align_up(address + size, page);
  if (!system::commit_executable(begin, end - begin)) {
    return common::Unexpected{MemoryError{MemoryError::Operation::Allocate, 0}};
  }
  Blocks& all = blocks();
  const std::lock_guard lock(all.mutex);
  all.committed += end - begin;
  return {};
}

std::size_t executable_memory_committed() noexcept {
  Blocks& all = blocks();
  const std::lock_guard lock(all.mutex);
  return all.committed;
}

}  // namespace platform
