#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace hooking {

// Why a hook cannot be built or enabled, and where.
struct HookError {
  enum class Kind : std::uint8_t {
    UnreadableTarget,        // no readable memory at the target
    UnsupportedInstruction,  // the decoder does not know the instruction
    FunctionTooShort,        // ret or jmp before the patch fits, and code follows
    UnsupportedBranch,       // loop/jrcxz/xbegin leaving the copied bytes, a branch into an instruction or overwritten
                             // padding
    BranchIntoPatchedBytes,  // a branch elsewhere in the function aims into the patch past its first byte
    DisplacementOutOfRange,  // a rewritten displacement does not fit in 32 bits
    NoNearbyMemory,          // no free memory within reach of the target
    ProtectionFailed,        // the target's protection could not be changed
    ThreadsNotFrozen,        // the other threads could not be listed or seen to stop
    UnwindEntryRefused,      // Windows: the system refused the trampoline's unwind entry
  };
  Kind kind;
  // The offending instruction; the target for the kinds that concern no
  // single instruction; the page for ProtectionFailed.
  std::uintptr_t address;
};

// One word per kind, such as "unsupported_instruction".
std::string_view kind_name(HookError::Kind kind) noexcept;

// For logs: "unsupported instruction at 0x7ff6a1b2c3d4".
std::string describe(const HookError& error);

}  // namespace hooking
