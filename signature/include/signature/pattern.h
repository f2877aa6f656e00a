#pragma once

// A byte signature: the bytes a piece of code must hold, with wildcards for
// the bytes a rebuild changes, read from IDA-style text.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace signature {

// The longest signature the reader takes, in bytes.
inline constexpr std::size_t max_signature_bytes = 256;

class Signature {
 public:
  std::size_t size() const { return values_.size(); }
  // A wildcard's value is 0 and its mask 0; a fixed byte's mask is 0xFF.
  std::span<const std::uint8_t> values() const { return values_; }
  std::span<const std::uint8_t> masks() const { return masks_; }
  bool fixed(std::size_t index) const { return masks_[index] != 0; }
  // Whether the signature's bytes lie at `bytes`, which holds at least size().
  bool matches_at(const std::uint8_t* bytes) const;

 private:
  // Only the reader makes signatures, so each has 1 to max_signature_bytes
  // bytes, one of them fixed.
  Signature() = default;
  friend class SignatureBuilder;
  std::vector<std::uint8_t> values_;
  std::vector<std::uint8_t> masks_;
};

struct PatternError {
  enum class Kind {
    NoFixedByte,   // empty, or wildcards only
    OddHex,        // a run of hex digits of odd length
    BadWildcard,   // a '?' that is not a whole token of one or two
    BadCharacter,  // anything but hex digits, '?', spaces and tabs
    TooLong,       // more than max_signature_bytes bytes
  };
  Kind kind;
  std::size_t column;  // 1-based, of the offending character or token
};

// "column 7: odd number of hex digits"
std::string describe(const PatternError& error);

// Tokens are separated by spaces or tabs. A token is `??` or `?` (a wildcard
// byte) or an even run of hex digits, two per byte in either case:
// `48 89 5C 24 ?? 57`, `48895C24 ? 57`.
common::Expected<Signature, PatternError> parse_signature(std::string_view text);

// The canonical text: upper-case pairs and `??`, one space apart.
std::string format_signature(const Signature& signature);

}  // namespace signature
