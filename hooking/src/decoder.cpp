#include "hooking/decoder.h"

namespace hooking {

platform::Expected<Instruction, DecodeError> decode(std::span<const std::uint8_t> code, std::uintptr_t) {
  if (code.empty()) return platform::Unexpected{DecodeError::Truncated};
  return platform::Unexpected{DecodeError::Invalid};
}

}  // namespace hooking
