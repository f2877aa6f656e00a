#pragma once

#include <cstdint>
#include <string_view>

#include "common/expected.h"

namespace velloc {

// Why a registration (of a console variable, a console command or a script
// function) failed.
enum class RegisterError : std::uint8_t {
  LockedSqFunctionVec = 0,  // the list of marked script functions could not be locked
  NoneFunction = 1,         // a needed function or record is not available
  NoneResult = 2,           // no engine object could be created
};

constexpr std::string_view debug_text(RegisterError error) noexcept {
  switch (error) {
    case RegisterError::LockedSqFunctionVec: return "LockedSqFunctionVec";
    case RegisterError::NoneFunction: return "NoneFunction";
    case RegisterError::NoneResult: return "NoneResult";
  }
  return "RegisterError";
}

using RegisterResult = common::Expected<void, RegisterError>;

}  // namespace velloc
