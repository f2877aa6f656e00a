#include "counting_detours.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace real_dll {
namespace {

constexpr std::size_t stub_size = 16;
constexpr std::size_t increment_size = 8;  // F0 48 FF 05 rel32
constexpr std::size_t jump_size = 6;       // FF 25 rel32

std::size_t round_up(std::size_t size, std::size_t to) { return (size + to - 1) / to * to; }

// The displacement from the end of an instruction to `to`; the stubs and
// their data lie in one allocation far smaller than 2 GiB.
std::int32_t displacement(const std::uint8_t* instruction_end, const void* to) {
  return static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(to) -
                                   reinterpret_cast<std::intptr_t>(instruction_end));
}

}  // namespace

common::Expected<CountingDetours, std::string> CountingDetours::allocate(std::size_t count) {
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const std::size_t code_size = round_up(count * stub_size, system.dwPageSize);
  const std::size_t data_size = round_up(count * (sizeof(std::uintptr_t) + sizeof(std::uint64_t)), system.dwPageSize);
  auto* memory = static_cast<std::uint8_t*>(
      VirtualAlloc(nullptr, code_size + data_size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (memory == nullptr) {
    return common::Unexpected{"VirtualAlloc of the detours failed: error " + std::to_string(GetLastError())};
  }
  auto* originals = reinterpret_cast<std::uintptr_t*>(memory + code_size);
  auto* counts = reinterpret_cast<std::uint64_t*>(originals + count);

  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* stub = memory + i * stub_size;
    const std::uint8_t increment[] = {0xF0, 0x48, 0xFF, 0x05};
    std::memcpy(stub, increment, sizeof increment);
    const std::int32_t to_count = displacement(stub + increment_size, &counts[i]);
    std::memcpy(stub + sizeof increment, &to_count, sizeof to_count);
    std::uint8_t* jump = stub + increment_size;
    jump[0] = 0xFF;
    jump[1] = 0x25;
    const std::int32_t to_original = displacement(jump + jump_size, &originals[i]);
    std::memcpy(jump + 2, &to_original, sizeof to_original);
    std::memset(jump + jump_size, 0xCC, stub_size - increment_size - jump_size);
  }
  DWORD previous = 0;
  if (!VirtualProtect(memory, code_size, PAGE_EXECUTE_READ, &previous)) {
    return common::Unexpected{"VirtualProtect of the detours failed: error " + std::to_string(GetLastError())};
  }
  FlushInstructionCache(GetCurrentProcess(), memory, code_size);
  return CountingDetours(memory, originals, counts);
}

void* CountingDetours::detour(std::size_t index) const noexcept { return stubs_ + index * stub_size; }

void CountingDetours::set_original(std::size_t index, std::uintptr_t original) noexcept {
  std::atomic_ref(originals_[index]).store(original, std::memory_order_release);
}

std::uint64_t CountingDetours::calls(std::size_t index) const noexcept {
  return std::atomic_ref(counts_[index]).load(std::memory_order_relaxed);
}

}  // namespace real_dll
