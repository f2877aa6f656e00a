/*
 * Answers questions about one mapped module for the build check and the resolver. Headers and
 * function listing are read once at construction, while page access is asked of the system on each
 * call. The value code() returns holds callables that capture this object, so the object must
 * outlive it.
 */
#include "loaded_module.h"

#include <algorithm>

#include "corvane/offsets/checker.h"
#include "platform/module_image.h"

namespace corvane {

// Either read can fail without the other; the object stays usable and reports what is missing.
LoadedModuleFacts::LoadedModuleFacts(std::uintptr_t base)
    : base_(base), headers_(platform::read_image_headers(base)), listing_(module_listing::listed_functions(base)) {}

gamedata::BuildIdentity LoadedModuleFacts::identity() const {
  return {image_size(), headers_ ? headers_->time_stamp : std::nullopt};
}

common::MemoryAccess LoadedModuleFacts::access(std::uint64_t offset, std::uint64_t size) const {
  return platform::range_access(base_ + offset, size);
}

ModuleCode LoadedModuleFacts::code() const {
  ModuleCode code{{},
                  [this](const offsets::OffsetEntry& row) -> std::optional<std::string> {
                    // An empty result means the row fits; otherwise the text says why not.
                    if (const auto refusal = offsets::check_entry(row, *this)) return offsets::reason_text(*refusal);
                    return std::nullopt;
                  },
                  [this](std::uint64_t offset) { return function_covering(offset); },
                  [this](std::uint64_t offset, std::uint64_t size) -> std::span<const std::uint8_t> {
                    // Only whole, readable ranges of the image: what lies past it or on a
                    // guarded page is not there to read.
                    if (offset >= image_size() || size > image_size() - offset) return {};
                    if (!access(offset, size).readable) return {};
                    return {reinterpret_cast<const std::uint8_t*>(base_ + offset), size};
                  }};
  // Unreadable headers leave the regions empty, though the callables are still set.
  if (!headers_) return code;
  for (const platform::ImageExtent& extent : headers_->code) {
    if (extent.rva >= headers_->size || extent.size == 0) continue;
    // The check above keeps this subtraction from wrapping. With an image of 0x3000 bytes, an
    // extent of 0x1800 at 0x2000 is cut to 0x1000.
    const std::uint64_t size = std::min(extent.size, headers_->size - extent.rva);
    if (!access(extent.rva, size).readable) continue;
    code.regions.push_back({extent.rva, {reinterpret_cast<const std::uint8_t*>(base_ + extent.rva), size}});
  }
  return code;
}

}  // namespace corvane
