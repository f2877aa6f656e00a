/*
 * Looks up the file behind a module's base address, reads its function list and moves that list
 * into the returned lookup, which therefore needs neither the image nor the file afterwards.
 */
#include "binfile/binary_image.h"
#include "module_listing/listed_functions.h"
#include "platform/module_image.h"

namespace module_listing {

common::Expected<ListedFunctions, ListingError> listed_functions(std::uintptr_t base) {
  const auto file = platform::module_file(base);
  if (!file) return ListedFunctions{};
  auto image = binfile::read_binary_image(*file);
  if (!image) return common::Unexpected{ListingError{"its file cannot be read: " + image.error()}};
  return ListedFunctions([functions = std::move(image->listed)](std::uint64_t offset) {
    return common::function_covering(functions, offset);
  });
}

}  // namespace module_listing
