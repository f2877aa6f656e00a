#include "hooking/error.h"

#include <charconv>

namespace hooking {

std::string_view kind_name(HookError::Kind kind) noexcept {
  switch (kind) {
    case HookError::Kind::UnreadableTarget: return "unreadable_target";
    case HookError::Kind::UnsupportedInstruction: return "unsupported_instruction";
    case HookError::Kind::FunctionTooShort: return "function_too_short";
    case HookError::Kind::UnsupportedBranch: return "unsupported_branch";
    case HookError::Kind::BranchIntoPatchedBytes: return "branch_into_patched_bytes";
    case HookError::Kind::DisplacementOutOfRange: return "displacement_out_of_range";
    case HookError::Kind::NoNearbyMemory: return "no_nearby_memory";
    case HookError::Kind::ProtectionFailed: return "protection_failed";
    case HookError::Kind::ThreadsNotFrozen: return "threads_not_frozen";
    case HookError::Kind::UnwindEntryRefused: return "unwind_entry_refused";
  }
  return "unknown";
}

// FunctionTooShort at 0x140001000 gives "function too short at 0x140001000".
std::string describe(const HookError& error) {
  std::string text(kind_name(error.kind));
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  // Two digits per byte hold any address, so to_chars cannot run out of room. It writes no
  // terminating zero, hence the end pointer.
  char hex[2 * sizeof(std::uintptr_t)];
  const auto end = std::to_chars(hex, hex + sizeof hex, error.address, 16).ptr;
  return text + " at 0x" + std::string(hex, end);
}

}  // namespace hooking
