#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <vector>

#include "memory_system.h"
#include "platform/memory.h"

namespace platform {
namespace {

// The lowest address mmap hands out by default (vm.mmap_min_addr) and the top
// of the 47-bit user address space.
constexpr std::uintptr_t lowest_mappable = 0x10000;
constexpr std::uintptr_t highest_mappable = 0x7FFF'FFFF'F000;

struct Mapping {
  std::uintptr_t begin;
  std::uintptr_t end;
  int protection;
};

// Every mapping of the process, in address order, from /proc/self/maps.
std::optional<std::vector<Mapping>> mappings() {
  std::FILE* file = std::fopen("/proc/self/maps", "r");
  if (file == nullptr) return std::nullopt;
  std::vector<Mapping> result;
  char line[512];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char access[5] = {};
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &begin, &end, access) != 3) continue;
    const int protection =
        (access[0] == 'r' ? PROT_READ : 0) | (access[1] == 'w' ? PROT_WRITE : 0) | (access[2] == 'x' ? PROT_EXEC : 0);
    result.push_back({begin, end, protection});
  }
  std::fclose(file);
  return result;
}

// Reads errno, so it has to run before any other call can overwrite the failing call's code.
MemoryError error(MemoryError::Operation operation) { return {operation, static_cast<std::uint32_t>(errno)}; }

}  // namespace

PageProtection read_write_execute() noexcept { return {PROT_READ | PROT_WRITE | PROT_EXEC}; }

std::size_t page_size() noexcept { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

common::Expected<MemoryRegion, MemoryError> query_region(std::uintptr_t address) {
  const auto all = mappings();
  if (!all) return common::Unexpected{error(MemoryError::Operation::Query)};
  for (const Mapping& mapping : *all) {
    if (mapping.begin <= address && address < mapping.end) {
      return MemoryRegion{mapping.begin, mapping.end - mapping.begin, (mapping.protection & PROT_READ) != 0,
                          PageProtection{static_cast<std::uint32_t>(mapping.protection)}};
    }
  }
  // The address lies in a gap between mappings. No system call failed, hence code 0.
  return common::Unexpected{MemoryError{MemoryError::Operation::Query, 0}};
}

common::Expected<PageProtection, MemoryError> set_protection(std::uintptr_t address, std::size_t size,
                                                             PageProtection protection) {
  const auto region = query_region(address);
  if (!region) return common::Unexpected{MemoryError{MemoryError::Operation::Protect, region.error().system_code}};
  // mprotect wants a page-aligned start, so the length grows by what the start moves down. With
  // 4096-byte pages, address 0x12345 and size 1 give start 0x12000 and length 0x346, which the
  // kernel rounds up to the whole page.
  const std::uintptr_t begin = address / page_size() * page_size();
  if (mprotect(reinterpret_cast<void*>(begin), address + size - begin, static_cast<int>(protection.native)) != 0) {
    return common::Unexpected{error(MemoryError::Operation::Protect)};
  }
  // mprotect does not report the former rights, so they come from the query made before the
  // change.
  return region->protection;
}

void flush_instruction_cache(std::uintptr_t address, std::size_t size) noexcept {
  __builtin___clear_cache(reinterpret_cast<char*>(address), reinterpret_cast<char*>(address + size));
}

namespace system {

std::uintptr_t allocation_granularity() noexcept { return page_size(); }

// The gaps between the mappings.
common::Expected<std::vector<FreeRange>, MemoryError> free_ranges(std::uintptr_t lowest, std::uintptr_t highest) {
  const auto all = mappings();
  if (!all) return common::Unexpected{error(MemoryError::Operation::Allocate)};
  std::vector<FreeRange> gaps;
  const auto add = [&](std::uintptr_t begin, std::uintptr_t end) {
    // A gap that meets the window is kept whole, not cut to it; map_nearest narrows the start
    // addresses itself.
    if (begin < end && end > lowest && begin <= highest) gaps.push_back({begin, end});
  };
  std::uintptr_t previous_end = lowest_mappable;
  for (const Mapping& mapping : *all) {
    add(previous_end, std::min(mapping.begin, highest_mappable));
    // The maximum keeps a mapping that ends below lowest_mappable from pulling the next gap's
    // start under that limit.
    previous_end = std::max(previous_end, mapping.end);
  }
  add(previous_end, highest_mappable);
  return gaps;
}

std::optional<std::uintptr_t> map_executable(std::uintptr_t address, std::size_t size) {
  // MAP_FIXED_NOREPLACE fails where something is already mapped, while plain MAP_FIXED would
  // silently replace it. On failure map_nearest tries its next candidate.
  void* memory = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (memory == MAP_FAILED) return std::nullopt;
  // Kernels before 4.17 take the address as a hint only.
  if (reinterpret_cast<std::uintptr_t>(memory) != address) {
    // Memory placed elsewhere may lie outside the caller's window, so it is given back.
    munmap(memory, size);
    return std::nullopt;
  }
  return address;
}

bool reserve(std::uintptr_t address, std::size_t size) {
  void* memory =
      mmap(reinterpret_cast<void*>(address), size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (memory == MAP_FAILED) return false;
  if (reinterpret_cast<std::uintptr_t>(memory) == address) return true;
  munmap(memory, size);
  return false;
}

bool commit_executable(std::uintptr_t address, std::size_t size) {
  return mprotect(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE | PROT_EXEC) == 0;
}

}  // namespace system
}  // namespace platform
