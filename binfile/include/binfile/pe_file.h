#pragma once

#include "binfile/binary_image.h"

namespace binfile {

// An x86-64 PE32+ image. Its functions are the starts that the exception
// directory (.pdata) lists.
common::Expected<BinaryImage, ReadError> parse_pe_file(std::vector<std::uint8_t> bytes);

}  // namespace binfile
