#pragma once

// Native functions marked for registration into new script VMs.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "velloc/log.h"
#include "velloc/mutex.h"
#include "velloc/no_destructor.h"
#include "velloc/register_error.h"
#include "velloc/wrappers/tessaril.h"

namespace velloc {

// One marked function. Its texts live as long as the process.
struct SqFunctionInfo {
  std::string_view sq_func_name;
  std::string_view cpp_func_name;
  std::string_view types;
  std::string_view return_type;
  ScriptContext vm;
  const void* function;
};

// The record handed to the VM's registration function; every byte not named
// is zero.
struct SqFuncRegistration {
  const char* sq_func_name;
  const char* cpp_func_name;
  const char* help_text;
  const char* return_type;
  const char* types;
  std::uint8_t zero_0x28[20];
  std::int32_t return_type_code;
  std::uint8_t zero_0x40[32];
  const void* function;
};
static_assert(sizeof(SqFuncRegistration) == 104);
static_assert(offsetof(SqFuncRegistration, sq_func_name) == 0x00);
static_assert(offsetof(SqFuncRegistration, cpp_func_name) == 0x08);
static_assert(offsetof(SqFuncRegistration, help_text) == 0x10);
static_assert(offsetof(SqFuncRegistration, return_type) == 0x18);
static_assert(offsetof(SqFuncRegistration, types) == 0x20);
static_assert(offsetof(SqFuncRegistration, zero_0x28) == 0x28);
static_assert(offsetof(SqFuncRegistration, return_type_code) == 0x3C);
static_assert(offsetof(SqFuncRegistration, zero_0x40) == 0x40);
static_assert(offsetof(SqFuncRegistration, function) == 0x60);

// The VM's code for a return type, chosen by the word before the first '<'.
std::int32_t return_type_code(std::string_view return_type) noexcept;

inline NoDestructor<Mutex<std::vector<SqFunctionInfo>>> MARKED_SQ_FUNCTIONS;

// Appends a function to the list; LockedSqFunctionVec when it cannot be locked.
RegisterResult mark_sq_function(const SqFunctionInfo& info);

// Registers every marked function whose VM kind matches `context` into the
// new VM, through entry 0 of that side's table (waiting for the table), then
// runs `after` while the list is still locked. Every failure is fatal. The
// lines are logged at `site`, the plugin's root.
template <class After>
void register_marked_sq_functions(const log::Site& site, ScriptContext context, void* sqvm, After&& after);

namespace detail {
using MarkedGuard = Mutex<std::vector<SqFunctionInfo>>::Guard;
MarkedGuard lock_marked_for_vm(const log::Site& site, ScriptContext context);
void register_into_vm(const log::Site& site, const MarkedGuard& marked, ScriptContext context, void* sqvm);
}  // namespace detail

template <class After>
void register_marked_sq_functions(const log::Site& site, ScriptContext context, void* sqvm, After&& after) {
  const detail::MarkedGuard marked = detail::lock_marked_for_vm(site, context);
  detail::register_into_vm(site, marked, context, sqvm);
  std::forward<After>(after)();
}

}  // namespace velloc
