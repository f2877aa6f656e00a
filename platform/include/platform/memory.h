#pragma once

// Page protection, instruction-cache flushes and executable memory placed
// within reach of a given address: what an inline hook needs from the system.

#include <cstddef>
#include <cstdint>

#include "common/expected.h"

namespace platform {

// The access rights of pages, in the system's own encoding (PAGE_* values on
// Windows, PROT_* bits on POSIX).
struct PageProtection {
  std::uint32_t native;
};

// Readable, writable and executable: used while code is being patched, so
// that the page stays executable for code that runs from it meanwhile.
PageProtection read_write_execute() noexcept;

struct MemoryError {
  enum class Operation : std::uint8_t { Query, Protect, Allocate };
  Operation operation;
  std::uint32_t system_code;  // 0 when the system reported none
};

// A run of pages with the same state, as the system reports it.
struct MemoryRegion {
  std::uintptr_t base;
  std::size_t size;
  bool readable;
  PageProtection protection;
};

std::size_t page_size() noexcept;

// The mapped region holding `address`; an error when nothing is mapped there.
common::Expected<MemoryRegion, MemoryError> query_region(std::uintptr_t address);

// Sets the protection of every page touching [address, address + size) and
// returns the protection that the first of them had.
common::Expected<PageProtection, MemoryError> set_protection(std::uintptr_t address, std::size_t size,
                                                             PageProtection protection);

void flush_instruction_cache(std::uintptr_t address, std::size_t size) noexcept;

#if defined(_WIN32)
// Interrupts every processor that runs a thread of this process
// (FlushProcessWriteBuffers): each sees the code written before the call
// when it runs on, the interrupt's return being serializing.
void serialize_other_threads() noexcept;
#endif

// Allocates at least `size` bytes of readable, writable and executable memory
// whose start lies in [lowest, highest], 16-byte aligned. Requests share
// blocks of 64 KiB: the first block that lies in the window and has room
// serves, without looking at the address space; only when none does is a
// new block placed, in the free region nearest to `preferred` that has room.
// A request larger than a block gets memory of its own. Never released;
// safe to call from several threads.
common::Expected<std::uintptr_t, MemoryError> allocate_executable(std::uintptr_t lowest, std::uintptr_t highest,
                                                                  std::uintptr_t preferred, std::size_t size);

#if defined(_WIN32)
// Hands the unwinder one function entry (a RUNTIME_FUNCTION at `entry`, its
// offsets from `base`) for code that lies in no module, so that exceptions
// unwind through it. The entry, its unwind information and the code stay
// for the life of the process. False when the system refuses it. Natively
// the unwinder reads other tables, which generated code does not get.
bool add_function_entry(std::uintptr_t base, std::uintptr_t entry) noexcept;
#endif

// Executable memory for code that must lie at given addresses, whose pages
// are committed only as they are used: reserves `size` bytes at exactly
// `address`, a multiple of 64 KiB, committing none. Never released.
common::Expected<void, MemoryError> reserve_executable(std::uintptr_t address, std::size_t size);

// Commits the pages touching [address, address + size) inside such a
// reservation, readable, writable and executable. The caller commits each
// page once.
common::Expected<void, MemoryError> commit_executable(std::uintptr_t address, std::size_t size);

// The bytes that allocate_executable has committed so far (whole blocks),
// and commit_executable (whole pages).
std::size_t executable_memory_committed() noexcept;

}  // namespace platform
