#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <vector>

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
    const int protection = (access[0] == 'r' ? PROT_READ : 0) | (access[1] == 'w' ? PROT_WRITE : 0) |
                           (access[2] == 'x' ? PROT_EXEC : 0);
    result.push_back({begin, end, protection});
  }
  std::fclose(file);
  return result;
}

std::uintptr_t align_down(std::uintptr_t value, std::uintptr_t alignment) { return value - value % alignment; }

std::optional<std::uintptr_t> try_map(std::uintptr_t address, std::size_t size) {
  void* memory = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE | PROT_EXEC,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (memory == MAP_FAILED) return std::nullopt;
  // Kernels before 4.17 take the address as a hint only.
  if (reinterpret_cast<std::uintptr_t>(memory) != address) {
    munmap(memory, size);
    return std::nullopt;
  }
  return address;
}

MemoryError error(MemoryError::Operation operation) { return {operation, static_cast<std::uint32_t>(errno)}; }

}  // namespace

PageProtection read_write_execute() noexcept { return {PROT_READ | PROT_WRITE | PROT_EXEC}; }

std::size_t page_size() noexcept { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

Expected<MemoryRegion, MemoryError> query_region(std::uintptr_t address) {
  const auto all = mappings();
  if (!all) return Unexpected{error(MemoryError::Operation::Query)};
  for (const Mapping& mapping : *all) {
    if (mapping.begin <= address && address < mapping.end) {
      return MemoryRegion{mapping.begin, mapping.end - mapping.begin, (mapping.protection & PROT_READ) != 0,
                          PageProtection{static_cast<std::uint32_t>(mapping.protection)}};
    }
  }
  return Unexpected{MemoryError{MemoryError::Operation::Query, 0}};
}

Expected<PageProtection, MemoryError> set_protection(std::uintptr_t address, std::size_t size,
                                                     PageProtection protection) {
  const auto region = query_region(address);
  if (!region) return Unexpected{MemoryError{MemoryError::Operation::Protect, region.error().system_code}};
  const std::uintptr_t begin = align_down(address, page_size());
  if (mprotect(reinterpret_cast<void*>(begin), address + size - begin, static_cast<int>(protection.native)) != 0) {
    return Unexpected{error(MemoryError::Operation::Protect)};
  }
  return region->protection;
}

void flush_instruction_cache(std::uintptr_t address, std::size_t size) noexcept {
  __builtin___clear_cache(reinterpret_cast<char*>(address), reinterpret_cast<char*>(address + size));
}

// The gaps between the mappings are the free regions; each offers its
// page-aligned start nearest to `preferred`.
Expected<std::uintptr_t, MemoryError> allocate_executable(std::uintptr_t lowest, std::uintptr_t highest,
                                                          std::uintptr_t preferred, std::size_t size) {
  const std::uintptr_t page = page_size();
  size = (size + page - 1) / page * page;
  lowest = std::max(lowest, lowest_mappable);
  highest = std::min(highest, highest_mappable);
  if (lowest > highest) return Unexpected{MemoryError{MemoryError::Operation::Allocate, 0}};
  preferred = std::clamp(preferred, lowest, highest);

  const auto all = mappings();
  if (!all) return Unexpected{error(MemoryError::Operation::Allocate)};
  struct Gap {
    std::uintptr_t begin;
    std::uintptr_t end;
  };
  std::vector<Gap> gaps;
  std::uintptr_t previous_end = lowest_mappable;
  for (const Mapping& mapping : *all) {
    if (mapping.begin > previous_end) gaps.push_back({previous_end, mapping.begin});
    previous_end = std::max(previous_end, mapping.end);
  }
  if (previous_end < highest_mappable) gaps.push_back({previous_end, highest_mappable});

  // The candidate start in each gap nearest to `preferred`, tried nearest first.
  std::vector<std::uintptr_t> candidates;
  for (const Gap& gap : gaps) {
    if (gap.end - gap.begin < size) continue;
    const std::uintptr_t start = align_down(std::clamp(preferred, gap.begin, gap.end - size), page);
    if (start >= gap.begin && start >= lowest && start <= highest) candidates.push_back(start);
  }
  const auto distance = [preferred](std::uintptr_t start) { return start > preferred ? start - preferred : preferred - start; };
  std::sort(candidates.begin(), candidates.end(),
            [&](std::uintptr_t a, std::uintptr_t b) { return distance(a) < distance(b); });
  for (const std::uintptr_t start : candidates) {
    if (const auto memory = try_map(start, size)) return *memory;
  }
  return Unexpected{MemoryError{MemoryError::Operation::Allocate, 0}};
}

}  // namespace platform
