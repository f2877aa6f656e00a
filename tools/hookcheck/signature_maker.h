#pragma once

// Signatures made from a module file for rows of the offset table: for each
// row, the shortest run of whole instructions that matches once in the
// module's code, with the bytes a rebuild changes as wildcards, so that the
// plugin can find the row again in a build no game-data file knows.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "binfile/binary_image.h"
#include "common/expected.h"
#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/offset.h"

namespace hookcheck {

// A signature is at least this long, unless its function ends sooner: a
// prologue's first few bytes are alike in thousands of functions, and a
// shorter run that happens to be unique in one build is likely not in the
// next. It is at most this long: the longer it is, the more of the
// function a rebuild may change under it.
inline constexpr std::size_t min_signature_bytes = 12;
inline constexpr std::size_t max_signature_bytes = 64;

struct MadeSignature {
  // For a data row with its rip step: the operand of the signature's first
  // instruction that references the object.
  corvane::gamedata::RowSignature signature;

  std::string text() const;  // as signature::format_signature writes it
};

// Why a row has no signature, for the user.
using NoSignature = std::string;

// One per row, in the order given. A code row's signature starts at the row;
// a data row's at an instruction of a function the file lists whose
// RIP-relative operand references the row, the first of them that gives a
// unique signature. Fixed are all bytes but rel32 branch and call
// displacements, RIP-relative displacements and the bytes base relocations
// rewrite; a rel8 branch stays, as a relink leaves a short branch within a
// function as it is. A signature covers whole instructions up to the end of
// its function, or, for a function the file does not list, up to its first
// instruction that does not fall through (ret, jmp), and is unique among
// all the module's executable sections, wildcards included.
std::vector<common::Expected<MadeSignature, NoSignature>> make_signatures(
    const binfile::BinaryImage& image, std::span<const corvane::offsets::OffsetEntry> rows);

}  // namespace hookcheck
