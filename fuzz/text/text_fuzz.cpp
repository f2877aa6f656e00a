// The text conversions on arbitrary bytes, each compared with the reference
// written from its rule.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "reference_text.h"
#include "structs/clan_tag.h"
#include "velloc/text.h"
#include "velloc/wrappers/convars.h"

namespace fuzz {
namespace {

// decode_utf8_lossy is also asked for only the first half of the
// characters: it writes exactly as many as it is given room for.
void check_lossy(std::string_view bytes) {
  const std::vector<ReferenceCharacter> expected = reference_decode(bytes);
  constexpr char32_t unwritten_scalar = 0xFFFFFFFF;
  for (const std::size_t room : {bytes.size(), expected.size() / 2}) {
    std::vector<char32_t> scalars(room + 1, unwritten_scalar);
    const std::size_t count = velloc::decode_utf8_lossy(bytes, std::span(scalars).first(room));
    const std::size_t expected_count = std::min(room, expected.size());
    check(
        count == expected_count && scalars[count] == unwritten_scalar &&
            std::equal(scalars.begin(), scalars.begin() + static_cast<std::ptrdiff_t>(count), expected.begin(),
                       [](char32_t scalar, const ReferenceCharacter& character) { return scalar == character.scalar; }),
        [&] {
          return "decode_utf8_lossy differs on " + hex(bytes.data(), bytes.size()) + " with room for " +
                 std::to_string(room);
        });
  }
  check(velloc::from_utf8_lossy(bytes) == reference_lossy(bytes),
        [&] { return "from_utf8_lossy differs on " + hex(bytes.data(), bytes.size()); });
}

void check_split(std::string_view bytes) {
  // The split is defined on valid text, which is what the command line
  // holds once it is converted.
  const std::string text = reference_lossy(bytes);
  check(velloc::split_whitespace(text) == reference_split(text),
        [&] { return "split_whitespace differs on " + hex(text.data(), text.size()); });
}

void check_log_text(std::string_view bytes) {
  std::string shown;
  velloc::write_log_text(bytes, std::back_inserter(shown));
  check(shown == reference_log_text(bytes),
        [&] { return "write_log_text differs on " + hex(bytes.data(), bytes.size()); });
}

// engine_text keeps every copy until the process ends, as the engine holds
// on to it; past this many kept bytes the harness stops checking it, so that
// a long run stays within libFuzzer's memory limit.
constexpr std::size_t engine_text_budget = 64 << 20;

void check_engine_text(std::string_view bytes) {
  static std::size_t kept = 0;
  if (kept > engine_text_budget) return;
  kept += bytes.size() + 1;
  std::string expected;
  std::copy_if(bytes.begin(), bytes.end(), std::back_inserter(expected), [](char c) { return c != '\0'; });
  const char* text = velloc::engine_text(bytes);
  check(text != nullptr && std::strlen(text) == expected.size() && expected.compare(text) == 0,
        [&] { return "engine_text differs on " + hex(bytes.data(), bytes.size()); });
}

// An optional sign, then one or more ASCII digits, whose value fits in 32
// bits: compared as digit strings against the limits.
std::optional<std::int32_t> reference_decimal(std::string_view word) {
  const bool negative = word.starts_with('-');
  if (negative || word.starts_with('+')) word.remove_prefix(1);
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  word.remove_prefix(std::min(word.find_first_not_of('0'), word.size()));
  const std::string_view limit = negative ? "2147483648" : "2147483647";
  if (word.size() > limit.size() || (word.size() == limit.size() && word > limit)) return std::nullopt;
  std::int64_t magnitude = 0;
  for (const char c : word) magnitude = magnitude * 10 + (c - '0');
  return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

void check_decimal(std::string_view bytes) {
  const std::optional<std::int32_t> expected = reference_decimal(bytes);
  const std::optional<std::int32_t> parsed = velloc::parse_decimal_i32(bytes);
  check(parsed == expected, [&] { return "parse_decimal_i32 differs on " + hex(bytes.data(), bytes.size()); });
}

// The tag field in the middle of an object: the writer stores the low 8
// bits of each character, cut at the field's size, and touches nothing else.
void check_clan_tag(std::string_view bytes) {
  constexpr std::size_t field_offset = 24;
  constexpr std::size_t field_size = corvane::structs::max_clan_tag_size;
  std::vector<std::byte> object(field_offset + field_size + 24);
  for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<std::byte>(0xA5 ^ (i * 7));
  std::vector<std::byte> expected = object;
  const std::vector<ReferenceCharacter> characters = reference_decode(bytes);
  for (std::size_t i = 0; i < std::min(characters.size(), field_size); ++i) {
    expected[field_offset + i] = static_cast<std::byte>(characters[i].scalar % 256);
  }
  corvane::structs::write_clan_tag(std::span(object).subspan(field_offset, field_size), bytes);
  check(object == expected, [&] {
    return "write_clan_tag wrote " + hex(object.data(), object.size()) + " for " + hex(bytes.data(), bytes.size()) +
           ", expected " + hex(expected.data(), expected.size());
  });
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::check_lossy(bytes);
  fuzz::check_split(bytes);
  fuzz::check_log_text(bytes);
  fuzz::check_engine_text(bytes);
  fuzz::check_decimal(bytes);
  fuzz::check_clan_tag(bytes);
  return 0;
}
