#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/memory.h"

namespace platform {
namespace {

SYSTEM_INFO system_info() noexcept {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info;
}

std::uintptr_t align_down(std::uintptr_t value, std::uintptr_t alignment) { return value - value % alignment; }

std::optional<MEMORY_BASIC_INFORMATION> query(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION info{};
  if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) != sizeof info) return std::nullopt;
  return info;
}

std::uintptr_t region_base(const MEMORY_BASIC_INFORMATION& info) {
  return reinterpret_cast<std::uintptr_t>(info.BaseAddress);
}

std::optional<std::uintptr_t> try_allocate(std::uintptr_t address, std::size_t size) {
  void* memory = VirtualAlloc(reinterpret_cast<void*>(address), size, MEM_RESERVE | MEM_COMMIT,
                              PAGE_EXECUTE_READWRITE);
  if (memory == nullptr) return std::nullopt;
  return reinterpret_cast<std::uintptr_t>(memory);
}

}  // namespace

PageProtection read_write_execute() noexcept { return {PAGE_EXECUTE_READWRITE}; }

std::size_t page_size() noexcept { return system_info().dwPageSize; }

Expected<MemoryRegion, MemoryError> query_region(std::uintptr_t address) {
  const auto info = query(address);
  if (!info) return Unexpected{MemoryError{MemoryError::Operation::Query, static_cast<std::uint32_t>(GetLastError())}};
  if (info->State != MEM_COMMIT) return Unexpected{MemoryError{MemoryError::Operation::Query, 0}};
  const DWORD access = info->Protect & 0xFFu;
  const bool readable = access != PAGE_NOACCESS && access != PAGE_EXECUTE && (info->Protect & PAGE_GUARD) == 0;
  return MemoryRegion{region_base(*info), info->RegionSize, readable, PageProtection{info->Protect}};
}

Expected<PageProtection, MemoryError> set_protection(std::uintptr_t address, std::size_t size,
                                                     PageProtection protection) {
  DWORD old = 0;
  if (!VirtualProtect(reinterpret_cast<void*>(address), size, protection.native, &old)) {
    return Unexpected{MemoryError{MemoryError::Operation::Protect, static_cast<std::uint32_t>(GetLastError())}};
  }
  return PageProtection{old};
}

void flush_instruction_cache(std::uintptr_t address, std::size_t size) noexcept {
  FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(address), size);
}

// Reservations start at multiples of the allocation granularity (64 KiB).
// Each free region of the window offers its aligned start nearest to `preferred`.
Expected<std::uintptr_t, MemoryError> allocate_executable(std::uintptr_t lowest, std::uintptr_t highest,
                                                          std::uintptr_t preferred, std::size_t size) {
  const SYSTEM_INFO info = system_info();
  const std::uintptr_t granularity = info.dwAllocationGranularity;
  lowest = std::max(lowest, reinterpret_cast<std::uintptr_t>(info.lpMinimumApplicationAddress));
  highest = std::min(highest, reinterpret_cast<std::uintptr_t>(info.lpMaximumApplicationAddress));
  if (lowest > highest) return Unexpected{MemoryError{MemoryError::Operation::Allocate, 0}};
  preferred = std::clamp(preferred, lowest, highest);

  std::vector<std::uintptr_t> candidates;
  for (std::uintptr_t cursor = lowest; cursor <= highest;) {
    const auto region = query(cursor);
    if (!region) break;
    const std::uintptr_t base = region_base(*region);
    const std::uintptr_t end = base + region->RegionSize;
    const std::uintptr_t lowest_start = align_down(base + granularity - 1, granularity);
    if (region->State == MEM_FREE && lowest_start < end && end - lowest_start >= size) {
      const std::uintptr_t start = align_down(std::clamp(preferred, lowest_start, end - size), granularity);
      if (start >= lowest && start <= highest) candidates.push_back(start);
    }
    if (end <= cursor) break;
    cursor = end;
  }
  const auto distance = [preferred](std::uintptr_t start) { return start > preferred ? start - preferred : preferred - start; };
  std::sort(candidates.begin(), candidates.end(),
            [&](std::uintptr_t a, std::uintptr_t b) { return distance(a) < distance(b); });
  for (const std::uintptr_t start : candidates) {
    if (const auto memory = try_allocate(start, size)) return *memory;
  }
  return Unexpected{MemoryError{MemoryError::Operation::Allocate, 0}};
}

}  // namespace platform
