#pragma once

// How each system spells the access of a page.

#include "platform/memory.h"
#include "platform/module_image.h"

namespace platform::system {

common::MemoryAccess access_of(PageProtection protection) noexcept;

}  // namespace platform::system
