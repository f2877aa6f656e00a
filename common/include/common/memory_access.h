#pragma once

namespace common {

// What is allowed on every byte of a range of memory: as the system grants
// it on a loaded module's pages, or as a file's sections ask for it.
struct MemoryAccess {
  bool readable = false;
  bool writable = false;
  bool executable = false;

  bool operator==(const MemoryAccess&) const = default;
};

}  // namespace common
