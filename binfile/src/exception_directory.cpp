#include "binfile/exception_directory.h"

#include <algorithm>
#include <ranges>

#include "byte_view.h"
#include "order_functions.h"

namespace binfile {
namespace {

constexpr std::uint8_t chained_unwind_info = 0x4;  // UNW_FLAG_CHAININFO
constexpr std::uint64_t unwind_header_size = 4;
constexpr std::uint64_t unwind_code_size = 2;
// A chain longer than any compiler writes is a loop in a damaged image.
constexpr int longest_chain = 32;

// Within an entry whose bounds are known: one load, where ByteView checks
// every byte (the one pass over a directory reads 200,000 entries and more).
std::uint32_t little_endian_32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

std::optional<ExceptionDirectory> ExceptionDirectory::read(std::span<const std::uint8_t> entries, ImageBytes image) {
  ExceptionDirectory directory(entries, std::move(image));
  std::uint32_t previous_end = 0;
  for (std::size_t i = 0; i < directory.count(); ++i) {
    const Entry entry = directory.entry(i);
    if (entry.end < entry.begin) return std::nullopt;
    if (entry.begin < previous_end) directory.in_order_ = false;
    previous_end = std::max(previous_end, entry.end);
  }
  if (!directory.in_order_) directory.ordered_ = directory.functions();
  return directory;
}

ExceptionDirectory::Entry ExceptionDirectory::entry(std::size_t index) const {
  const std::uint8_t* bytes = entries_.data() + index * runtime_function_size;
  return {little_endian_32(bytes), little_endian_32(bytes + 4), little_endian_32(bytes + 8)};
}

// Chained unwind information ends with the entry of the part it continues;
// the first entry without it starts the function.
common::ListedFunction ExceptionDirectory::resolved(const Entry& entry) const {
  common::ListedFunction function{entry.begin, entry.end};
  std::uint64_t unwind = entry.unwind;
  for (int link = 0; link < longest_chain; ++link) {
    const std::span<const std::uint8_t> header = image_(unwind, unwind_header_size);
    if (header.size() < unwind_header_size || ((header[0] >> 3) & chained_unwind_info) == 0) break;
    // The unwind codes come in pairs of slots.
    const std::uint64_t codes = (std::uint64_t{header[2]} + 1) & ~std::uint64_t{1};
    const std::span<const std::uint8_t> chained =
        image_(unwind + unwind_header_size + codes * unwind_code_size, runtime_function_size);
    if (chained.size() < runtime_function_size) break;
    const ByteView parent(chained);
    function.fragment_of = *parent.read<std::uint32_t>(0);
    unwind = *parent.read<std::uint32_t>(8);
  }
  return function;
}

std::optional<common::ListedFunction> ExceptionDirectory::covering(std::uint64_t offset) const {
  if (!in_order_) return common::function_covering(ordered_, offset);
  // In order, only the last entry starting at or before the offset can hold it.
  const auto indices = std::views::iota(std::size_t{0}, count());
  const auto after =
      std::ranges::partition_point(indices, [&](std::size_t index) { return entry(index).begin <= offset; });
  if (after == indices.begin()) return std::nullopt;
  const Entry last = entry(*(after - 1));
  if (offset >= last.end) return std::nullopt;
  return resolved(last);
}

std::vector<common::ListedFunction> ExceptionDirectory::functions() const {
  std::vector<common::ListedFunction> functions;
  functions.reserve(count());
  for (std::size_t i = 0; i < count(); ++i) functions.push_back(resolved(entry(i)));
  order_functions(functions);
  return functions;
}

}  // namespace binfile
