#pragma once

// A PE32+ image's exception directory, searched where it lies: in a file's
// bytes, or in a module's image in memory. The linker writes the entries in
// address order, one function part apart from the next; a directory that
// keeps to that is searched in place, any other through a sorted copy.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "common/listed_function.h"

namespace binfile {

inline constexpr std::uint64_t runtime_function_size = 12;

// The `size` bytes of the image at `rva`, as the image is laid out in
// memory; empty when they cannot be read.
using ImageBytes = std::function<std::span<const std::uint8_t>(std::uint64_t rva, std::uint64_t size)>;

class ExceptionDirectory {
 public:
  // `entries` are the directory's bytes; a trailing part of an entry is
  // ignored. Nothing when an entry ends before it begins.
  static std::optional<ExceptionDirectory> read(std::span<const std::uint8_t> entries, ImageBytes image);

  // The entry whose extent holds `offset`, with the start of the function it
  // is a fragment of when its unwind information chains it to another.
  std::optional<common::ListedFunction> covering(std::uint64_t offset) const;

  // Every entry, in address order, one per start, fragments marked.
  std::vector<common::ListedFunction> functions() const;

 private:
  struct Entry {
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t unwind;
  };

  ExceptionDirectory(std::span<const std::uint8_t> entries, ImageBytes image)
      : entries_(entries), image_(std::move(image)) {}

  std::size_t count() const { return entries_.size() / runtime_function_size; }
  Entry entry(std::size_t index) const;
  common::ListedFunction resolved(const Entry& entry) const;

  std::span<const std::uint8_t> entries_;
  ImageBytes image_;
  // Only for a directory out of the linker's order.
  std::vector<common::ListedFunction> ordered_;
  bool in_order_ = true;
};

}  // namespace binfile
