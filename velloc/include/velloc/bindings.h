#pragma once

// The host's script-VM function tables, one per side.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/abi.h"
#include "velloc/once_slot.h"
#include "velloc/wrappers/tessaril.h"

namespace velloc {

struct SqFuncRegistration;

using SqRegisterFunctionFn = void(PLATFORM_MSABI*)(void* sqvm, SqFuncRegistration* registration, std::uint8_t unknown);

// The checked copy of a raw table: 34 host function addresses, none null.
class SquirrelFunctions {
 public:
  static constexpr std::size_t entry_count = 34;
  static constexpr std::size_t raw_size = entry_count * sizeof(void*);

  // Copies the 272 raw bytes first, so later changes by the host do not
  // matter; nothing when an entry is null.
  static std::optional<SquirrelFunctions> from_raw(const void* raw) noexcept;

  // Entry 0: registers a native function into a VM.
  SqRegisterFunctionFn register_function() const noexcept;
  const void* entry(std::size_t position) const noexcept { return entries_[position]; }

 private:
  explicit SquirrelFunctions(const std::array<const void*, entry_count>& entries) : entries_(entries) {}
  std::array<const void*, entry_count> entries_;
};
static_assert(sizeof(SquirrelFunctions) == SquirrelFunctions::raw_size);

struct SqFunctionTables {
  OnceSlot<SquirrelFunctions> client_table;
  OnceSlot<SquirrelFunctions> server_table;

  // The table a VM of `context` uses, waiting until the host handed it over.
  // UiClient names no VM and has none.
  const SquirrelFunctions& wait_for(ScriptContext context) const noexcept;
};

inline constinit SqFunctionTables SQ_FUNCTION_TABLES;

}  // namespace velloc
