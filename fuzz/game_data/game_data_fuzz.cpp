// The game-data parser on arbitrary files: every file is either refused with
// one error that a log record can carry as it is, or read into sections that
// keep the file's rules; a file written back from what was read reads the
// same.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "check.h"
#include "corvane/gamedata/game_data.h"
#include "corvane/gamedata/testing/schema.h"
#include "reference_text.h"
#include "signature/pattern.h"

namespace fuzz {
namespace {

using corvane::gamedata::GameData;
using corvane::gamedata::GameDataError;
using corvane::gamedata::Section;

using corvane::gamedata::testing::schema;

// The longest message a record should carry: a fault's words and a name from
// the file cut to 64 bytes, each of which may have become a 4-byte escape.
constexpr std::size_t longest_message = 512;

// Holds a refusal to what one log record can carry: the file name given to the parser, a position
// that exists in the text, and a short printable message.
void check_error(const GameDataError& error, std::string_view text) {
  check(error.file == "fuzz.toml", "the error names the file");
  check(!error.missing, "text that was given is not a missing file");
  check((error.line == 0) == (error.column == 0), "a position has a line and a column, or neither");
  check(error.line != 0 || text.size() > corvane::gamedata::max_file_size,
        [&] { return "only a file beyond the bound has no position: " + error.message; });
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  check(error.line <= lines, [&] { return fmt::format("line {} of {}: {}", error.line, lines, error.message); });
  check(!error.message.empty() && error.message.size() <= longest_message,
        [&] { return fmt::format("a message of {} bytes", error.message.size()); });
  // The lossy conversion replaces invalid bytes, so a message it leaves unchanged was valid UTF-8.
  check(reference_lossy(error.message) == error.message, "the message is UTF-8");
  // The cast matters where char is signed: bytes of 0x80 and above, which UTF-8 text may contain,
  // would be negative and count as control characters.
  check(std::none_of(error.message.begin(), error.message.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
        [&] { return "a control character in " + hex(error.message.data(), error.message.size()); });
}

// The sections as a file of their own, written as the tools write one.
std::string written_back(const GameData& data) {
  std::string text;
  for (const Section& section : data.sections) text += corvane::gamedata::section_text(section) + "\n";
  return text;
}

bool is_data_row(const Section& section, std::size_t row) {
  const auto& data_rows = section.module->data_rows;
  return std::find(data_rows.begin(), data_rows.end(), section.module->rows[row]) != data_rows.end();
}

void check_step(const corvane::gamedata::RipStep& step, const signature::Signature& pattern) {
  const auto [at, next] = step;
  check(at >= 1 && at + 4u <= next && next <= at + 8u && next <= pattern.size(),
        [&] { return fmt::format("a step at {}, next {}, in {} bytes", at, next, pattern.size()); });
}

void check_signature(const Section& section, std::size_t row, const corvane::gamedata::RowSignature& found) {
  check(found.pattern.size() >= 1 && found.pattern.size() <= signature::kMaxSignatureBytes, "the signature's size");
  const std::int64_t offset = found.match_offset;
  check(offset >= -corvane::gamedata::max_match_offset && offset <= corvane::gamedata::max_match_offset,
        "the match_offset is bounded");
  check(!section.identity || static_cast<std::uint64_t>(offset < 0 ? -offset : offset) < section.identity->image_size,
        "the match_offset leads into the image");
  const int placements = (offset != 0) + found.rip.has_value() + found.target.has_value() + found.containing;
  check(placements <= 1, "one way from the match to the row");
  check(!(found.target || found.containing) || !is_data_row(section, row),
        "only a code row takes a target or function");
  if (found.target) check_step(*found.target, found.pattern);
  if (found.string) {
    check_step(found.string->operand, found.pattern);
    const std::string& text = found.string->text;
    check(!text.empty() && text.size() <= corvane::gamedata::max_string_text && text.find('\0') == std::string::npos &&
              reference_lossy(text) == text,
          "a string check's text is 1 to 256 bytes of UTF-8 without a NUL");
  }
  if (!found.rip) return;
  check(is_data_row(section, row), "only a data row steps through an operand");
  check_step(*found.rip, found.pattern);
  check(!found.pattern.fixed(found.rip->at - 1u) || (found.pattern.values()[found.rip->at - 1u] & 0xc7) == 0x05,
        "a fixed ModRM byte names a RIP-relative operand");
}

void check_section(const GameData& data, const Section& section) {
  check(section.module == &schema[0] || section.module == &schema[1], "the module is the schema's");
  check(section.rows.size() == section.module->rows.size() && section.layout.size() == section.module->layout.size(),
        "a value for each name of the schema");
  for (std::size_t i = 0; i < section.rows.size(); ++i) {
    const auto* signatures = section.signatures(i);
    if (signatures == nullptr) continue;
    check(!signatures->empty() && signatures->size() <= corvane::gamedata::max_row_signatures,
          "a row holds 1 to 8 signatures");
    for (const auto& found : *signatures) check_signature(section, i, found);
  }
  if (!section.identity) {
    check(std::all_of(
              section.rows.begin(), section.rows.end(),
              [](const auto& row) { return !row || std::holds_alternative<corvane::gamedata::RowSignatures>(*row); }) &&
              std::none_of(section.layout.begin(), section.layout.end(), [](auto value) { return value.has_value(); }),
          "a section for every build states signatures only");
    check(data.any_build_section(section.module->name) == &section, "each section for every build is found");
    return;
  }
  const auto& identity = *section.identity;
  check(identity.image_size > 0 && identity.image_size <= UINT32_MAX, "the image size fits");
  for (std::size_t i = 0; i < section.rows.size(); ++i) {
    const std::uint32_t* offset = section.offset(i);
    check(offset == nullptr || *offset < identity.image_size,
          [&] { return fmt::format("row {:#x} outside", *offset); });
  }
  check(data.section_for(section.module->name, identity) == &section, "each section is found by its build");
}

void check_data(const GameData& data) {
  check(!data.sections.empty(), "a file that is read states a section");
  // An absent size or stamp is a value of its own in the key. One module may thus have a section
  // for every build, one for a size alone and one for that size with a stamp, but no two alike.
  std::set<std::tuple<std::string_view, std::optional<std::uint64_t>, std::optional<std::uint32_t>>> identities;
  for (const Section& section : data.sections) {
    const auto& identity = section.identity;
    check(identities
              .emplace(section.module->name, identity ? std::optional{identity->image_size} : std::nullopt,
                       identity ? identity->time_stamp : std::nullopt)
              .second,
          "one section per module build");
    check_section(data, section);
  }
}

bool same_signature(const corvane::gamedata::RowSignature& x, const corvane::gamedata::RowSignature& y) {
  const auto& p = x.pattern;
  const auto& q = y.pattern;
  return p.values().size() == q.values().size() &&
         std::equal(p.values().begin(), p.values().end(), q.values().begin()) &&
         std::equal(p.masks().begin(), p.masks().end(), q.masks().begin()) && x.match_offset == y.match_offset &&
         x.rip == y.rip && x.target == y.target && x.string == y.string && x.containing == y.containing;
}

bool same_rows(const Section& a, const Section& b) {
  return std::equal(a.rows.begin(), a.rows.end(), b.rows.begin(), b.rows.end(), [](const auto& x, const auto& y) {
    if (x.has_value() != y.has_value()) return false;
    if (!x) return true;
    const auto* x_signatures = std::get_if<corvane::gamedata::RowSignatures>(&*x);
    const auto* y_signatures = std::get_if<corvane::gamedata::RowSignatures>(&*y);
    if (x_signatures == nullptr || y_signatures == nullptr) {
      const auto* x_offset = std::get_if<std::uint32_t>(&*x);
      const auto* y_offset = std::get_if<std::uint32_t>(&*y);
      return x_offset != nullptr && y_offset != nullptr && *x_offset == *y_offset;
    }
    return std::equal(x_signatures->begin(), x_signatures->end(), y_signatures->begin(), y_signatures->end(),
                      same_signature);
  });
}

void check_same(const GameData& first, const GameData& second) {
  check(first.sections.size() == second.sections.size(), "as many sections written back");
  for (std::size_t i = 0; i < first.sections.size(); ++i) {
    const Section& a = first.sections[i];
    const Section& b = second.sections[i];
    check(a.module == b.module && a.identity == b.identity && same_rows(a, b) && a.layout == b.layout,
          [&] { return fmt::format("section {} reads otherwise written back", i); });
  }
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = corvane::gamedata::parse_game_data(text, "fuzz.toml", fuzz::schema);
  if (!read) {
    fuzz::check_error(read.error(), text);
    return 0;
  }
  // Runs before the writing back, which leaves out what a valid section cannot have and would
  // otherwise hide it.
  fuzz::check_data(*read);
  const std::string again = fuzz::written_back(*read);
  const auto reread = corvane::gamedata::parse_game_data(again, "fuzz.toml", fuzz::schema);
  // The parser must accept what was written from its own result. The message is built in a lambda
  // because error() may only be read when the second parse failed.
  fuzz::check(reread.has_value(), [&] { return "written back, refused: " + reread.error().text() + "\n" + again; });
  fuzz::check_same(*read, *reread);
  return 0;
}
