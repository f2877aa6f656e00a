#pragma once

// What a module file reader promises of any file it accepts: the bytes it
// hands out lie inside the file, and one function (and one listed extent)
// per start, in address order, no fragment among the functions. A refusal
// carries a message.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "binfile/binary_image.h"
#include "check.h"

namespace fuzz {

inline void check_within(const binfile::BinaryImage& image, std::span<const std::uint8_t> part, const char* what) {
  const std::uint8_t* begin = image.bytes.data();
  const std::uint8_t* end = begin + image.bytes.size();
  check(part.empty() || (part.data() >= begin && part.size() <= static_cast<std::size_t>(end - part.data())), what);
  if (part.empty()) return;
  // Read both ends, for the address sanitizer to see.
  [[maybe_unused]] volatile std::uint8_t first = part.front();
  [[maybe_unused]] volatile std::uint8_t last = part.back();
}

inline void check_read(const common::Expected<binfile::BinaryImage, binfile::ReadError>& read,
                       const std::vector<std::uint8_t>& file) {
  if (!read) {
    check(!read.error().empty(), "a refusal without a message");
    return;
  }
  const binfile::BinaryImage& image = *read;
  check(image.bytes == file, "the image does not hold the file's bytes");
  for (const binfile::Section& section : image.sections) {
    // An empty section holds no bytes, wherever it claims they start.
    check(section.file_size == 0 ||
              (section.file_offset <= file.size() && section.file_size <= file.size() - section.file_offset),
          "a section lies outside the file");
    check_within(image, image.bytes_at(section.rva), "bytes_at a section's start");
    if (section.file_size != 0)
      check_within(image, image.bytes_at(section.rva + section.file_size - 1), "bytes_at a section's end");
    check_within(image, image.code_at(section.rva), "code_at a section's start");
  }
  for (std::size_t i = 0; i < image.functions.size(); ++i) {
    const common::ListedFunction& function = image.functions[i];
    check(function.begin <= function.end, "a function ending before it begins");
    if (i > 0) check(image.functions[i - 1].begin < function.begin, "functions out of order or listed twice");
    const std::span<const std::uint8_t> code = image.code_of(function);
    check(code.size() <= function.end - function.begin, "a function's code longer than its extent");
    check_within(image, code, "code_of a function");
    check(!function.fragment_of, "a fragment listed as a function");
  }
  for (std::size_t i = 0; i < image.listed.size(); ++i) {
    check(image.listed[i].begin <= image.listed[i].end, "a listed extent ending before it begins");
    if (i > 0) check(image.listed[i - 1].begin < image.listed[i].begin, "listed extents out of order or twice");
  }
}

}  // namespace fuzz
