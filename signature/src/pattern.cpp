#include "signature/pattern.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace signature {

class SignatureBuilder {
 public:
  // False when the signature is full.
  bool add(std::uint8_t value, std::uint8_t mask) {
    if (signature_.size() == max_signature_bytes) return false;
    signature_.values_.push_back(value);
    signature_.masks_.push_back(mask);
    return true;
  }
  const Signature& signature() const { return signature_; }
  Signature take() { return std::move(signature_); }

 private:
  Signature signature_;
};

namespace {

using Result = common::Expected<Signature, PatternError>;

bool is_space(char c) { return c == ' ' || c == '\t'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one token, text[begin, end), into the builder; an error or nothing.
std::optional<PatternError> read_token(std::string_view text, std::size_t begin, std::size_t end,
                                       SignatureBuilder& builder) {
  const std::string_view token = text.substr(begin, end - begin);
  std::size_t wildcards = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '?') {
      ++wildcards;
    } else if (hex_value(token[i]) < 0) {
      return PatternError{PatternError::Kind::BadCharacter, begin + i + 1};
    }
  }
  if (wildcards > 0) {
    if (wildcards != token.size() || wildcards > 2) return PatternError{PatternError::Kind::BadWildcard, begin + 1};
    if (!builder.add(0, 0)) return PatternError{PatternError::Kind::TooLong, begin + 1};
    return std::nullopt;
  }
  if (token.size() % 2 != 0) return PatternError{PatternError::Kind::OddHex, begin + 1};
  for (std::size_t i = 0; i < token.size(); i += 2) {
    const auto value = static_cast<std::uint8_t>(hex_value(token[i]) * 16 + hex_value(token[i + 1]));
    if (!builder.add(value, 0xFF)) return PatternError{PatternError::Kind::TooLong, begin + i + 1};
  }
  return std::nullopt;
}

}  // namespace

bool Signature::matches_at(const std::uint8_t* bytes) const {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    // A wildcard's masked byte is 0 and so equals its stored value 0, whatever lies in memory.
    if ((bytes[i] & masks_[i]) != values_[i]) return false;
  }
  return true;
}

std::string describe(const PatternError& error) {
  std::string what;
  switch (error.kind) {
    case PatternError::Kind::NoFixedByte: what = "no fixed byte"; break;
    case PatternError::Kind::OddHex: what = "odd number of hex digits"; break;
    case PatternError::Kind::BadWildcard: what = "a wildcard is a token of its own, ? or ??"; break;
    case PatternError::Kind::BadCharacter: what = "not a hex digit, ? or space"; break;
    case PatternError::Kind::TooLong: what = "more than " + std::to_string(max_signature_bytes) + " bytes"; break;
  }
  return "column " + std::to_string(error.column) + ": " + what;
}

Result parse_signature(std::string_view text) {
  SignatureBuilder builder;
  std::size_t at = 0;
  while (at < text.size()) {
    if (is_space(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (auto error = read_token(text, at, end, builder)) return common::Unexpected{*error};
    at = end;
  }
  const auto masks = builder.signature().masks();
  if (std::ranges::none_of(masks, [](std::uint8_t mask) { return mask != 0; })) {
    return common::Unexpected{PatternError{PatternError::Kind::NoFixedByte, 1}};
  }
  return builder.take();
}

std::string format_signature(const Signature& signature) {
  static constexpr std::array<char, 16> hex_digits = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                      '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  std::string text;
  for (std::size_t i = 0; i < signature.size(); ++i) {
    if (i > 0) text += ' ';
    if (!signature.fixed(i)) {
      text += "??";
      continue;
    }
    text += hex_digits[signature.values()[i] >> 4];
    text += hex_digits[signature.values()[i] & 0xF];
  }
  return text;
}

}  // namespace signature
