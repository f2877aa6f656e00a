/*
 * Copies the host's script function table and chooses the table for a script context. A table with
 * a null entry yields no object, so a built SquirrelFunctions holds non-null entries throughout.
 */
#include "velloc/bindings.h"

#include <algorithm>
#include <cstring>

namespace velloc {

std::optional<SquirrelFunctions> SquirrelFunctions::from_raw(const void* raw) noexcept {
  std::array<const void*, entry_count> entries;
  std::memcpy(entries.data(), raw, raw_size);
  if (std::ranges::any_of(entries, [](const void* entry) { return entry == nullptr; })) return std::nullopt;
  return SquirrelFunctions(entries);
}

SqRegisterFunctionFn SquirrelFunctions::register_function() const noexcept {
  SqRegisterFunctionFn function;
  // The bytes are copied because an object pointer does not convert implicitly to a function
  // pointer.
  std::memcpy(&function, &entries_[0], sizeof function);
  return function;
}

const SquirrelFunctions& SqFunctionTables::wait_for(ScriptContext context) const noexcept {
  // Every context but Server shares the client table, and the call blocks until the chosen table
  // has been filled.
  return context == ScriptContext::Server ? server_table.wait() : client_table.wait();
}

}  // namespace velloc
