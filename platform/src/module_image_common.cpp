/*
 * Works out which accesses hold over a whole address range by walking it region by region and
 * keeping only the rights that all of its regions share.
 */
#include <algorithm>

#include "module_image_system.h"
#include "platform/memory.h"
#include "platform/module_image.h"

namespace platform {

common::MemoryAccess range_access(std::uintptr_t address, std::size_t size) {
  // An empty range is treated as one byte, so size 0 at 0x1000 still checks the page there.
  const std::uintptr_t end = address + std::max<std::size_t>(size, 1);
  if (end < address) return {};
  common::MemoryAccess access{true, true, true};
  for (std::uintptr_t cursor = address; cursor < end;) {
    const auto region = query_region(cursor);
    if (!region || region->size == 0) return {};
    const common::MemoryAccess pages = system::access_of(region->protection);
    access.readable = access.readable && pages.readable && region->readable;
    access.writable = access.writable && pages.writable;
    access.executable = access.executable && pages.executable;
    const std::uintptr_t region_end = region->base + region->size;
    // A region whose end wraps round would otherwise move the cursor backwards.
    if (region_end <= cursor) return {};
    cursor = region_end;
  }
  return access;
}

}  // namespace platform
