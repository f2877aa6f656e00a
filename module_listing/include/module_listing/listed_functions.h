#pragma once

// The functions that a module loaded in this process lists, for telling
// whether an offset starts one, lies inside one or lies in none: the
// exception directory in the image's memory on Windows, searched where it
// lies; natively the sized function symbols of the module's file.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/expected.h"
#include "common/listed_function.h"

namespace module_listing {

class ListedFunctions {
 public:
  using Lookup = std::function<std::optional<common::ListedFunction>(std::uint64_t offset)>;

  // A module that lists nothing.
  ListedFunctions() = default;
  explicit ListedFunctions(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The listed function whose extent holds `offset` (relative to the
  // module's base), the one starting last if several do.
  std::optional<common::ListedFunction> covering(std::uint64_t offset) const {
    return lookup_ ? lookup_(offset) : std::nullopt;
  }

 private:
  Lookup lookup_;
};

// Why a module's listing cannot be used, for a log record: "the exception
// directory lies outside the image".
using ListingError = std::string;

// The functions the module at `base` lists; none when it lists none or has
// no image there. An error when what it lists cannot be used, so that a
// boundary check never passes for want of a listing.
common::Expected<ListedFunctions, ListingError> listed_functions(std::uintptr_t base);

}  // namespace module_listing
