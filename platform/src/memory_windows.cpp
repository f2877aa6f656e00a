#include <windows.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "memory_system.h"
#include "platform/memory.h"

namespace platform {
namespace {

SYSTEM_INFO system_info() noexcept {
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  return info;
}

std::optional<MEMORY_BASIC_INFORMATION> query(std::uintptr_t address) {
  MEMORY_BASIC_INFORMATION info{};
  // VirtualQuery returns the number of bytes it filled in, and 0 when it fails, for instance for
  // an address above the user range.
  if (VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info) != sizeof info) return std::nullopt;
  return info;
}

std::uintptr_t region_base(const MEMORY_BASIC_INFORMATION& info) {
  return reinterpret_cast<std::uintptr_t>(info.BaseAddress);
}

}  // namespace

PageProtection read_write_execute() noexcept { return {PAGE_EXECUTE_READWRITE}; }

bool add_function_entry(std::uintptr_t base, std::uintptr_t entry) noexcept {
  return RtlAddFunctionTable(reinterpret_cast<PRUNTIME_FUNCTION>(entry), 1, base) != FALSE;
}

std::size_t page_size() noexcept { return system_info().dwPageSize; }

common::Expected<MemoryRegion, MemoryError> query_region(std::uintptr_t address) {
  const auto info = query(address);
  if (!info)
    return common::Unexpected{MemoryError{MemoryError::Operation::Query, static_cast<std::uint32_t>(GetLastError())}};
  // The query also succeeds for free and reserved pages, which have no memory behind them. That is
  // no system failure, hence code 0.
  if (info->State != MEM_COMMIT) return common::Unexpected{MemoryError{MemoryError::Operation::Query, 0}};
  const DWORD access = info->Protect & 0xFFu;
  // The low byte holds the basic access and the higher bits hold modifiers. PAGE_READWRITE with
  // PAGE_GUARD is 0x104: its access 0x04 could be read, but the guard makes the first touch fault,
  // so it counts as unreadable.
  const bool readable = access != PAGE_NOACCESS && access != PAGE_EXECUTE && (info->Protect & PAGE_GUARD) == 0;
  return MemoryRegion{region_base(*info), info->RegionSize, readable, PageProtection{info->Protect}};
}

common::Expected<PageProtection, MemoryError> set_protection(std::uintptr_t address, std::size_t size,
                                                             PageProtection protection) {
  DWORD old = 0;
  // VirtualProtect itself widens the range to whole pages and stores the first page's former
  // protection in old.
  if (!VirtualProtect(reinterpret_cast<void*>(address), size, protection.native, &old)) {
    return common::Unexpected{MemoryError{MemoryError::Operation::Protect, static_cast<std::uint32_t>(GetLastError())}};
  }
  return PageProtection{old};
}

void flush_instruction_cache(std::uintptr_t address, std::size_t size) noexcept {
  FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<void*>(address), size);
}

void serialize_other_threads() noexcept { FlushProcessWriteBuffers(); }

namespace system {

std::uintptr_t allocation_granularity() noexcept { return system_info().dwAllocationGranularity; }

common::Expected<std::vector<FreeRange>, MemoryError> free_ranges(std::uintptr_t lowest, std::uintptr_t highest) {
  const SYSTEM_INFO info = system_info();
  const auto lowest_mappable = reinterpret_cast<std::uintptr_t>(info.lpMinimumApplicationAddress);
  const auto highest_mappable = reinterpret_cast<std::uintptr_t>(info.lpMaximumApplicationAddress);
  std::vector<FreeRange> ranges;
  for (std::uintptr_t cursor = std::max(lowest, lowest_mappable); cursor <= std::min(highest, highest_mappable);) {
    const auto region = query(cursor);
    if (!region) break;
    // The base is the cursor rounded down to its page, so the first range may begin just below the
    // window and need not be a multiple of the allocation granularity; map_nearest corrects both.
    const std::uintptr_t base = region_base(*region);
    const std::uintptr_t end = base + region->RegionSize;
    if (region->State == MEM_FREE) ranges.push_back({base, end});
    // Ends the walk if a region does not advance the cursor, which would otherwise loop forever.
    if (end <= cursor) break;
    cursor = end;
  }
  return ranges;
}

std::optional<std::uintptr_t> map_executable(std::uintptr_t address, std::size_t size) {
  // Reserving rounds the address down to the granularity, so it is met exactly only because
  // map_nearest passes aligned starts.
  void* memory = VirtualAlloc(reinterpret_cast<void*>(address), size, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE);
  if (memory == nullptr) return std::nullopt;
  return reinterpret_cast<std::uintptr_t>(memory);
}

bool reserve(std::uintptr_t address, std::size_t size) {
  return VirtualAlloc(reinterpret_cast<void*>(address), size, MEM_RESERVE, PAGE_NOACCESS) ==
         reinterpret_cast<void*>(address);
}

bool commit_executable(std::uintptr_t address, std::size_t size) {
  return VirtualAlloc(reinterpret_cast<void*>(address), size, MEM_COMMIT, PAGE_EXECUTE_READWRITE) != nullptr;
}

}  // namespace system
}  // namespace platform
