// The signature reader on any text, against a reader written again from the
// format's rule; a signature it reads formats back to itself, and every scan
// level finds it in the text's own bytes where the scalar reference does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "signature/pattern.h"
#include "signature/scanner.h"

namespace fuzz {
namespace {

using signature::PatternError;

// When `error` is set, `bytes` may still hold what was read before the failure, so it counts only
// when `error` is empty.
struct Expected {
  std::vector<int> bytes;  // -1 for a wildcard
  std::optional<PatternError> error;
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only for characters `is_hex` accepts. ASCII digits sort below the letters, and `| 0x20`
// folds case: 'B' (0x42) becomes 'b' (0x62), giving 11.
int digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

Expected reference_parse(std::string_view text) {
  Expected expected;
  auto fail = [&expected](PatternError::Kind kind, std::size_t index) {
    expected.error = PatternError{kind, index + 1};
    return expected;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    std::size_t hex = 0, wild = 0;
    for (; i < text.size() && text[i] != ' ' && text[i] != '\t'; ++i) {
      if (text[i] == '?')
        ++wild;
      else if (is_hex(text[i]))
        ++hex;
      else
        return fail(PatternError::Kind::BadCharacter, i);
    }
    if (wild > 0 && (hex > 0 || wild > 2)) return fail(PatternError::Kind::BadWildcard, begin);
    if (wild > 0) {
      if (expected.bytes.size() == signature::max_signature_bytes) return fail(PatternError::Kind::TooLong, begin);
      expected.bytes.push_back(-1);
      continue;
    }
    if (hex % 2 != 0) return fail(PatternError::Kind::OddHex, begin);
    for (std::size_t pair = begin; pair < i; pair += 2) {
      if (expected.bytes.size() == signature::max_signature_bytes) return fail(PatternError::Kind::TooLong, pair);
      expected.bytes.push_back(digit(text[pair]) * 16 + digit(text[pair + 1]));
    }
  }
  bool any_fixed = false;
  for (const int byte : expected.bytes) any_fixed = any_fixed || byte >= 0;
  if (!any_fixed) return fail(PatternError::Kind::NoFixedByte, 0);
  return expected;
}

std::vector<int> bytes_of(const signature::Signature& parsed) {
  std::vector<int> bytes;
  // A wildcard becomes -1 whatever `values()` holds there, matching the reference's form.
  for (std::size_t i = 0; i < parsed.size(); ++i) bytes.push_back(parsed.fixed(i) ? parsed.values()[i] : -1);
  return bytes;
}

void check_scan_levels_agree(const signature::Signature& parsed, const std::uint8_t* data, std::size_t size) {
  const signature::Signature signatures[] = {parsed};
  const signature::Region regions[] = {signature::Region(data, size)};
  const signature::Scanner scanner(signatures, 3);
  const auto reference = scanner.scan(regions, signature::Level::Scalar);
  // A condition on the match takes a part of the matches in order: those of
  // an unbounded scan that it takes, up to the bound.
  const auto even = [](const std::uint8_t* match) { return (match[0] & 1) == 0; };
  const signature::Scanner conditioned(signatures, 3, {even});
  std::vector<const std::uint8_t*> taken;
  const auto every = signature::Scanner(signatures, size + 1).scan(regions);
  for (const std::uint8_t* match : every.front()) {
    if (even(match) && taken.size() < 3) taken.push_back(match);
  }
  check(conditioned.scan(regions, signature::Level::Scalar).front() == taken, "a condition's matches");
  for (const auto level : {signature::Level::Sse2, signature::Level::Avx2}) {
    if (!signature::supported(level)) continue;
    check(scanner.scan(regions, level) == reference, [&] { return std::string(signature::name(level)) + " differs"; });
    check(conditioned.scan(regions, level).front() == taken,
          [&] { return std::string(signature::name(level)) + " differs with a condition"; });
  }
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Expected expected = reference_parse(text);
  const auto parsed = signature::parse_signature(text);
  if (expected.error) {
    check(!parsed.has_value(), "read a text the rule refuses");
    // `error()` may be read here only because the check above aborts when a signature was parsed.
    check(parsed.error().kind == expected.error->kind && parsed.error().column == expected.error->column, [&] {
      return signature::describe(parsed.error()) + ", the rule gives " + signature::describe(*expected.error);
    });
    check(!signature::describe(parsed.error()).empty(), "an empty description");
    return 0;
  }
  check(parsed.has_value(), [&] { return "refused a text the rule reads: " + signature::describe(parsed.error()); });
  check(bytes_of(*parsed) == expected.bytes, "read other bytes than the rule");
  const std::string formatted = signature::format_signature(*parsed);
  const auto again = signature::parse_signature(formatted);
  check(again.has_value() && bytes_of(*again) == expected.bytes, [&] { return "does not read back: " + formatted; });
  check_scan_levels_agree(*parsed, data, size);
  return 0;
}
