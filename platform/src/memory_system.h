#pragma once

// What the shared executable-memory allocator needs from each system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/memory.h"

namespace platform::system {

// A run of unreserved addresses, [begin, end).
struct FreeRange {
  std::uintptr_t begin;
  std::uintptr_t end;
};

// The multiple at which reservations start (64 KiB on Windows, a page on POSIX).
std::uintptr_t allocation_granularity() noexcept;

// The free ranges that meet [lowest, highest], in address order, cut to the
// addresses the process may map.
common::Expected<std::vector<FreeRange>, MemoryError> free_ranges(std::uintptr_t lowest, std::uintptr_t highest);

// Reserves and commits `size` readable, writable and executable bytes at
// exactly `address`; nothing when that fails.
std::optional<std::uintptr_t> map_executable(std::uintptr_t address, std::size_t size);

// Reserves `size` bytes at exactly `address`, committing none; false when
// that fails.
bool reserve(std::uintptr_t address, std::size_t size);

// Commits the pages of [address, address + size), inside a reservation,
// readable, writable and executable; false when that fails.
bool commit_executable(std::uintptr_t address, std::size_t size);

}  // namespace platform::system
