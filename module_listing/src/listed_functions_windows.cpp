/*
 * Finds the exception directory through the image headers in memory, checks that it lies within
 * the image and on readable pages, and wraps it in a lookup. Every read of directory data goes
 * through the same bounds and access check.
 */
#include <span>

#include "binfile/exception_directory.h"
#include "module_listing/listed_functions.h"
#include "platform/module_image.h"

namespace module_listing {
namespace {

// `size` bytes at `rva` of the image at `base`, where its pages let them be
// read.
std::span<const std::uint8_t> image_bytes(std::uintptr_t base, std::uint64_t image_size, std::uint64_t rva,
                                          std::uint64_t size) {
  // Comparing with the remainder avoids overflow in rva + size, and testing rva first keeps the
  // subtraction from wrapping: with an image of 0x3000 and rva 0x2000, size 0x1000 passes and
  // 0x1001 does not.
  if (rva > image_size || size > image_size - rva || !platform::range_access(base + rva, size).readable) return {};
  return {reinterpret_cast<const std::uint8_t*>(base + rva), size};
}

}  // namespace

common::Expected<ListedFunctions, ListingError> listed_functions(std::uintptr_t base) {
  const auto headers = platform::read_image_headers(base);
  if (!headers || !headers->exception_directory) return ListedFunctions{};
  const auto [rva, size] = *headers->exception_directory;
  const std::uint64_t image_size = headers->size;
  // image_bytes also returns nothing for a range outside the image, so testing that here first
  // leaves unreadable pages as the only cause of a size mismatch below.
  if (rva > image_size || size > image_size - rva) {
    return common::Unexpected{ListingError{"the exception directory lies outside the image"}};
  }
  const std::span<const std::uint8_t> entries = image_bytes(base, image_size, rva, size);
  if (entries.size() != size) {
    return common::Unexpected{ListingError{"the exception directory lies on unreadable pages"}};
  }
  auto directory = binfile::ExceptionDirectory::read(
      entries,
      [base, image_size](std::uint64_t at, std::uint64_t count) { return image_bytes(base, image_size, at, count); });
  if (!directory) return common::Unexpected{ListingError{"an exception directory entry ends before it begins"}};
  return ListedFunctions(
      [directory = std::move(*directory)](std::uint64_t offset) { return directory.covering(offset); });
}

}  // namespace module_listing
