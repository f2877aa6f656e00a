/*
 * Keeps the list of native functions marked for scripts and hands the matching ones to each new
 * VM. Marking appends to a mutex-guarded list; on VM creation lock_marked_for_vm returns the held
 * guard, and register_into_vm walks the list under it. The host's tables must arrive before
 * registration can go on.
 */
#include "velloc/sq_register.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "velloc/bindings.h"
#include "velloc/fatal.h"
#include "velloc/keep_for_process.h"

namespace velloc {
namespace {

constexpr std::string_view marked_help_text = "what help";

// A NUL-terminated copy handed to the VM, which keeps it: never released.
const char* vm_text(std::string_view text) {
  // The VM gets a bare char pointer, so a NUL inside the text would cut it short there.
  if (text.find('\0') != std::string_view::npos) {
    fail(fmt::format("a script function text holds a NUL character: {:?}", text));
  }
  return keep_for_process(text);
}

}  // namespace

std::int32_t return_type_code(std::string_view return_type) noexcept {
  static constexpr std::array<std::pair<std::string_view, std::int32_t>, 11> codes{{
      {"bool", 6},
      {"float", 1},
      {"vector", 3},
      {"int", 5},
      {"entity", 13},
      {"string", 33},
      {"array", 37},
      {"asset", 40},
      {"table", 38},
      {"void", 32},
      {"var", 32},
  }};
  // Without a '<', find returns npos and substr keeps the whole text; "array<int>" becomes
  // "array".
  const std::string_view word = return_type.substr(0, return_type.find('<'));
  const auto* found = std::ranges::find(codes, word, &std::pair<std::string_view, std::int32_t>::first);
  // An unknown word gets the same code as void and var.
  return found == codes.end() ? 32 : found->second;
}

RegisterResult mark_sq_function(const SqFunctionInfo& info) {
  auto marked = MARKED_SQ_FUNCTIONS->lock();
  // Nothing is stored in this case, and the caller has to mark the function again.
  if (!marked) return common::Unexpected{RegisterError::LockedSqFunctionVec};
  (*marked)->push_back(info);
  return {};
}

namespace detail {

MarkedGuard lock_marked_for_vm(const log::Site& site, ScriptContext context) {
  VELLOC_INFO(site, "PLUGIN_INFORM_SQVM_CREATED called {}", display_text(context));
  auto marked = MARKED_SQ_FUNCTIONS->lock();
  if (!marked) {
    VELLOC_ERROR(site, "failed to get functions marked for REGISTER: {}", PoisonError::debug_text());
    // A VM without its functions is not tolerated: the error is logged, then the failure is
    // raised.
    fail("explicit panic");
  }
  return std::move(marked).value();
}

void register_into_vm(const log::Site& site, const MarkedGuard& marked, ScriptContext context, void* sqvm) {
  // May block until the host delivers the table. The caller holds the marked list meanwhile, so
  // marking from another thread waits too.
  const SqRegisterFunctionFn register_function = SQ_FUNCTION_TABLES.wait_for(context).register_function();
  for (const SqFunctionInfo& entry : *marked) {
    if (!contexts_match(entry.vm, context)) continue;
    VELLOC_INFO(site, "Registering {} function {} with types: {}", display_text(context), entry.sq_func_name,
                entry.types);
    // Value-initialised, so fields not set below are zero. The record is freed after each round,
    // while its texts are kept for the process.
    auto registration = std::make_unique<SqFuncRegistration>();
    registration->sq_func_name = vm_text(entry.sq_func_name);
    registration->help_text = vm_text(marked_help_text);
    registration->cpp_func_name = vm_text(entry.cpp_func_name);
    registration->return_type = vm_text(entry.return_type);
    registration->types = vm_text(entry.types);
    registration->return_type_code = return_type_code(entry.return_type);
    registration->function = entry.function;
    // Checked for each matching function, so a null VM with nothing to register passes unnoticed.
    if (sqvm == nullptr) fail("assertion failed: !sqvm.is_null()");
    register_function(sqvm, registration.get(), 1);
  }
}

}  // namespace detail
}  // namespace velloc
