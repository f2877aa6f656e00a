#pragma once

// A game module as loaded in this process, as the build guard sees it: its
// image's extent and build, the access the system grants on its pages now,
// what it lists, and its executable code, where signatures are searched.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/listed_function.h"
#include "common/memory_access.h"
#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/offset.h"
#include "corvane/resolve/resolved_module.h"
#include "module_listing/listed_functions.h"
#include "platform/module_image.h"

namespace corvane {

class LoadedModuleFacts {
 public:
  explicit LoadedModuleFacts(std::uintptr_t base);

  // An image whose headers cannot be read has no room for any offset.
  std::uint64_t image_size() const { return headers_ ? headers_->size : 0; }
  gamedata::BuildIdentity identity() const;
  common::MemoryAccess access(std::uint64_t offset, std::uint64_t size) const;
  bool listing_usable() const { return listing_.has_value(); }
  // Why the listing cannot be used; only when it cannot.
  const module_listing::ListingError& listing_error() const { return listing_.error(); }
  std::optional<common::ListedFunction> function_covering(std::uint64_t offset) const {
    return listing_ ? listing_->covering(offset) : std::nullopt;
  }
  // What the resolver reads of the module: its executable sections whose
  // pages can be read now, and the build guard's check of a row.
  ModuleCode code() const;

 private:
  std::uintptr_t base_;
  std::optional<platform::ImageHeaders> headers_;
  common::Expected<module_listing::ListedFunctions, module_listing::ListingError> listing_;
};

}  // namespace corvane
