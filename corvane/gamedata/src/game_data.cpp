#include "corvane/gamedata/game_data.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include "toml.h"

#include "velloc/text.h"

namespace corvane::gamedata {

namespace {

// Why the file is refused, before the file's name is put to it.
struct Fault {
  toml::source_position where;
  std::string message;
};
template <class T>
using Checked = common::Expected<T, Fault>;

Fault fault_at(const toml::source_region& region, std::string message) { return {region.begin, std::move(message)}; }

// A name from the file in a message: escaped, so that it cannot break or
// forge a log line, and cut short, so that it cannot flood one.
std::string file_text(std::string_view name) {
  // Counts bytes of the name before escaping, so the text shown may come out longer. A name of 65
  // bytes shows its first 64 and then "...".
  constexpr std::size_t shown = 64;
  std::string text = "\"";
  velloc::write_log_text(name.substr(0, shown), std::back_inserter(text));
  text += name.size() > shown ? "...\"" : "\"";
  return text;
}

std::string_view type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

Fault wrong_type(const toml::node& node, std::string_view what, std::string_view wanted) {
  return fault_at(node.source(), fmt::format("{} must be {}, not {}", what, wanted, type_name(node.type())));
}

// An integer that fits 32 bits; `what` names it in a fault.
Checked<std::uint32_t> read_number(const toml::node& node, std::string_view what) {
  // TOML integers are signed and 64 bits wide, so both ends are tested before the cast: -1 and
  // 0x100000000 are refused, 0xffffffff passes. A float such as 1.0 is no integer here.
  const auto* integer = node.as_integer();
  if (integer == nullptr) return common::Unexpected{wrong_type(node, what, "an integer")};
  const std::int64_t value = integer->get();
  if (value < 0) return common::Unexpected{fault_at(node.source(), fmt::format("{} must not be negative", what))};
  if (value > UINT32_MAX) {
    return common::Unexpected{fault_at(node.source(), fmt::format("{} {:#x} does not fit 32 bits", what, value))};
  }
  return static_cast<std::uint32_t>(value);
}

// The position in the schema's list is also the position in the section's vector of the same kind,
// which is why callers keep the index. Names must match exactly, case included.
std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

// Where reading a file needs more than the document: the schema, and where
// the parser was handed '?' for a non-ASCII character.
struct Context {
  Schema schema;
  // Views the vector inside parse_game_data's local ParserText, so a Context must not outlive that
  // call.
  std::span<const toml::source_position> replaced;
};

// Valid offsets run from 0 to image_size - 1: in an image of 0x1000 bytes 0xfff passes and 0x1000
// is refused. A fault from read_number skips the range test and is returned as it is.
Checked<std::uint32_t> read_offset(const toml::node& node, std::string_view what, std::uint64_t image_size) {
  auto offset = read_number(node, what);
  if (offset && *offset >= image_size) {
    return common::Unexpected{fault_at(
        node.source(), fmt::format("{} {:#x} lies outside the image of {:#x} bytes", what, *offset, image_size))};
  }
  return offset;
}

Fault any_build_fault(const toml::source_region& region, const Section& section, std::string_view values) {
  return fault_at(region, fmt::format("the {} section without an image_size is for every build: it gives "
                                      "signatures, not {}",
                                      section.module->name, values));
}

// The keys of a row given as a table (an offset, a signature with what leads
// from its match to the row, or an array of such signatures), or of one
// entry of that array, which may also give a target, a string check or a
// containing function.
struct RowKeys {
  const toml::node* offset = nullptr;
  const toml::node* signature = nullptr;
  const toml::node* signatures = nullptr;
  const toml::node* match_offset = nullptr;
  const toml::node* rip = nullptr;
  const toml::node* target = nullptr;
  const toml::node* string = nullptr;
  const toml::node* function = nullptr;
  const toml::key* rip_key = nullptr;
  const toml::key* target_key = nullptr;
  const toml::key* function_key = nullptr;
};

// How the keys that place a row from its match are named in a fault, in the
// order they are named.
struct Placement {
  const toml::node* RowKeys::*key;
  std::string_view name;
};
constexpr Placement placements[] = {{&RowKeys::match_offset, "a match_offset"},
                                    {&RowKeys::rip, "a rip_relative step"},
                                    {&RowKeys::target, "a target step"},
                                    {&RowKeys::function, "a function"}};

Checked<RowKeys> read_row_keys(const toml::table& table, std::string_view what, bool entry) {
  RowKeys keys;
  for (const auto& [key, value] : table) {
    const std::string_view name = key.str();
    const toml::node** slot = name == "signature"              ? &keys.signature
                              : name == "match_offset"         ? &keys.match_offset
                              : name == "rip_relative"         ? &keys.rip
                              : name == "offset" && !entry     ? &keys.offset
                              : name == "signatures" && !entry ? &keys.signatures
                              : name == "target" && entry      ? &keys.target
                              : name == "string" && entry      ? &keys.string
                              : name == "function" && entry    ? &keys.function
                                                               : nullptr;
    if (slot == nullptr) {
      return common::Unexpected{fault_at(key.source(), fmt::format("unknown key {} in {}", file_text(name), what))};
    }
    *slot = &value;
    if (slot == &keys.rip) keys.rip_key = &key;
    if (slot == &keys.target) keys.target_key = &key;
    if (slot == &keys.function) keys.function_key = &key;
    const bool signature_key = keys.signature != nullptr || keys.match_offset != nullptr || keys.rip != nullptr;
    if (keys.offset != nullptr && (signature_key || keys.signatures != nullptr)) {
      return common::Unexpected{
          fault_at(key.source(), fmt::format("{} gives an offset and {}; an offset takes no signature", what,
                                             slot == &keys.offset ? "a signature's key" : file_text(name)))};
    }
    if (keys.signatures != nullptr && signature_key) {
      return common::Unexpected{
          fault_at(key.source(), fmt::format("{} gives signatures and {}; each of its signatures takes its own keys",
                                             what, slot == &keys.signatures ? "a signature's key" : file_text(name)))};
    }
    std::vector<std::string_view> placing;
    for (const Placement& placement : placements) {
      if (keys.*placement.key != nullptr) placing.push_back(placement.name);
    }
    if (placing.size() > 1) {
      return common::Unexpected{fault_at(
          key.source(), fmt::format("{} gives {} and {}; it takes one of them", what, placing[0], placing[1]))};
    }
  }
  if (keys.offset == nullptr && keys.signature == nullptr && keys.signatures == nullptr) {
    for (const toml::node* lone : {keys.match_offset, keys.rip, keys.target, keys.string, keys.function}) {
      if (lone != nullptr) {
        return common::Unexpected{fault_at(lone->source(), fmt::format("{} gives no signature to start from", what))};
      }
    }
    return common::Unexpected{
        fault_at(table.source(), fmt::format("{} gives no {}", what, entry ? "signature" : "offset or signature"))};
  }
  return keys;
}

// The file's position of the signature's `column`: exact where the string
// is written as it reads (one line, no escapes), else the string's start.
toml::source_position position_in(const toml::node& text, std::size_t length, std::size_t column) {
  const toml::source_region region = text.source();
  if (region.begin.line != region.end.line || region.end.column - region.begin.column != length + 2) {
    return region.begin;
  }
  // The opening quote takes the region's first column, so a column counted from 1 is added without
  // correction: with the quote at column 13, the signature's column 7 is the file's column 20.
  return {region.begin.line, static_cast<toml::source_index>(region.begin.column + column)};
}

Checked<signature::Signature> read_pattern(const toml::node& node, std::string_view what, const Context& context) {
  const std::string subject = fmt::format("the signature of {}", what);
  const auto* text = node.as_string();
  if (text == nullptr) return common::Unexpected{wrong_type(node, subject, "a string")};
  const toml::source_region region = node.source();
  // Has to come before parse_signature, which could not tell a substituted '?' from one the file
  // really holds. Only positions inside this string count, so a non-ASCII character in a comment
  // next to it raises no fault.
  for (const toml::source_position& at : context.replaced) {
    if (region.begin < at && at < region.end) {
      return common::Unexpected{Fault{at, fmt::format("{}: not a hex digit, ? or space", subject)}};
    }
  }
  auto pattern = signature::parse_signature(text->get());
  if (!pattern) {
    // The column the reader names is the signature's; the file's is given.
    const std::string described = signature::describe(pattern.error());
    // Cuts the description after its first ": ", which removes the leading part with the
    // signature's own column. This relies on describe() putting that separator behind the prefix.
    return common::Unexpected{Fault{position_in(node, text->get().size(), pattern.error().column),
                                    fmt::format("{}: {}", subject, described.substr(described.find(": ") + 2))}};
  }
  return std::move(*pattern);
}

Checked<std::int32_t> read_match_offset(const toml::node& node, std::string_view what, const Section& section) {
  const auto* integer = node.as_integer();
  if (integer == nullptr) return common::Unexpected{wrong_type(node, what, "an integer")};
  const std::int64_t value = integer->get();
  // Negating in unsigned arithmetic is defined even for the lowest 64-bit value, where negating
  // the signed number would overflow. For -0x20 it gives 0x20.
  const std::uint64_t magnitude =
      value < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  // In an image of 0x1000 bytes the farthest apart two offsets can lie is 0xfff, so a distance of
  // 0x1000 can lead nowhere inside. Without an identity there is no size to compare with, and only
  // the general limit below applies.
  if (section.identity && magnitude >= section.identity->image_size) {
    return common::Unexpected{fault_at(node.source(), fmt::format("{} {:#x} leads outside the image of {:#x} bytes",
                                                                  what, value, section.identity->image_size))};
  }
  if (magnitude > static_cast<std::uint64_t>(max_match_offset)) {
    return common::Unexpected{
        fault_at(node.source(),
                 fmt::format("{} {:#x} lies farther than {:#x} bytes from the match", what, value, max_match_offset))};
  }
  // The magnitude is at most 0xffff by now, so the narrowing loses nothing.
  return static_cast<std::int32_t>(value);
}

// Takes null so that the result of a table lookup can be passed straight in. An absent key,
// another type, a negative number and one above 65535 all give none, and the caller reports them
// with a single message.
std::optional<std::uint16_t> small_number(const toml::node* node) {
  const auto* integer = node == nullptr ? nullptr : node->as_integer();
  if (integer == nullptr || integer->get() < 0 || integer->get() > UINT16_MAX) return std::nullopt;
  return static_cast<std::uint16_t>(integer->get());
}

// What the instruction of a step must be, as far as its fixed bytes show.
enum class Operand {
  rip_relative,  // an operand of RIP-relative memory: after its ModRM byte
  reference,     // a call, jmp or jcc rel32, or a lea of a RIP-relative address
};

// Whether the fixed bytes before a displacement at `at` make a call, jmp or
// jcc by rel32, or a lea of a RIP-relative address.
bool references_code(const signature::Signature& pattern, std::size_t at) {
  const auto byte = [&](std::size_t back) -> std::optional<std::uint8_t> {
    if (back > at || !pattern.fixed(at - back)) return std::nullopt;
    return pattern.values()[at - back];
  };
  const auto last = byte(1);
  const auto before = byte(2);
  if (last == 0xe8 || last == 0xe9) return true;
  if (before == 0x0f && last && (*last & 0xf0) == 0x80) return true;
  return before == 0x8d && last && (*last & 0xc7) == 0x05;
}

// A step whose bytes all lie in the signature, so that it is checked here
// as far as the signature's fixed bytes go, and on the match for the rest.
// `keys` are the keys its table may hold besides at and next.
Checked<RipStep> read_step(const toml::node& node, std::string_view subject, std::string_view form,
                           const signature::Signature& pattern, Operand operand,
                           std::span<const std::string_view> keys = {}) {
  const auto* table = node.as_table();
  if (table == nullptr) return common::Unexpected{wrong_type(node, subject, fmt::format("a table {}", form))};
  for (const auto& [key, value] : *table) {
    if (key.str() != "at" && key.str() != "next" && std::find(keys.begin(), keys.end(), key.str()) == keys.end()) {
      return common::Unexpected{
          fault_at(key.source(), fmt::format("unknown key {} in {}", file_text(key.str()), subject))};
    }
  }
  const auto at = small_number(table->get("at"));
  const auto next = small_number(table->get("next"));
  if (!at || !next) {
    return common::Unexpected{
        fault_at(node.source(), fmt::format("{} needs at and next, each a count of bytes", subject))};
  }
  const toml::source_region at_region = table->get("at")->source();
  if (*at == 0 || *at + 4u > pattern.size()) {
    return common::Unexpected{fault_at(
        at_region, fmt::format("{}: a displacement at {} does not lie after a ModRM byte inside the signature of {} "
                               "bytes",
                               subject, *at, pattern.size()))};
  }
  if (*next < *at + 4u || *next > *at + 8u || *next > pattern.size()) {
    return common::Unexpected{fault_at(
        table->get("next")->source(),
        fmt::format("{}: the instruction's end {} must lie 0 to 4 bytes after the displacement, inside the signature",
                    subject, *next))};
  }
  const std::size_t modrm = *at - 1u;
  if (operand == Operand::rip_relative && pattern.fixed(modrm) && (pattern.values()[modrm] & 0xc7) != 0x05) {
    return common::Unexpected{fault_at(
        at_region, fmt::format("{}: the byte before the displacement, {:#04x}, is no ModRM of a RIP-relative operand",
                               subject, pattern.values()[modrm]))};
  }
  if (operand == Operand::reference && !references_code(pattern, *at)) {
    return common::Unexpected{
        fault_at(at_region, fmt::format("{}: the fixed bytes before the displacement at {} are no call, jmp or jcc "
                                        "by rel32, nor a lea of a RIP-relative address",
                                        subject, *at))};
  }
  return RipStep{*at, *next};
}

Checked<StringCheck> read_string_check(const toml::node& node, std::string_view what,
                                       const signature::Signature& pattern, const Context& context) {
  const std::string subject = fmt::format("the string check of {}", what);
  constexpr std::string_view text_key[] = {"text"};
  auto operand =
      read_step(node, subject, "{ at = ..., next = ..., text = ... }", pattern, Operand::rip_relative, text_key);
  if (!operand) return common::Unexpected{std::move(operand).error()};
  const toml::node* text = node.as_table()->get("text");
  if (text == nullptr) return common::Unexpected{fault_at(node.source(), fmt::format("{} needs a text", subject))};
  const std::string text_subject = fmt::format("the text of {}", subject);
  const auto* value = text->as_string();
  if (value == nullptr) return common::Unexpected{wrong_type(*text, text_subject, "a string")};
  const toml::source_region region = text->source();
  for (const toml::source_position& at : context.replaced) {
    if (region.begin < at && at < region.end) {
      return common::Unexpected{
          Fault{at, fmt::format("{}: a character past ASCII is written as an escape, \\uXXXX", text_subject)}};
    }
  }
  const std::string& held = value->get();
  if (held.empty() || held.size() > max_string_text) {
    return common::Unexpected{fault_at(
        region, fmt::format("{} holds {} bytes; it holds 1 to {}", text_subject, held.size(), max_string_text))};
  }
  if (held.find('\0') != std::string::npos) {
    return common::Unexpected{fault_at(region, fmt::format("{} holds a NUL, where the string ends", text_subject))};
  }
  return StringCheck{*operand, held};
}

// `what` names the signature, `row` the row it finds.
Checked<RowSignature> read_row_signature(const RowKeys& keys, std::string_view what, std::string_view row,
                                         std::size_t index, const Section& section, const Context& context) {
  auto pattern = read_pattern(*keys.signature, what, context);
  if (!pattern) return common::Unexpected{std::move(pattern).error()};
  const toml::source_position at = keys.signature->source().begin;
  RowSignature found{std::move(*pattern), 0, std::nullopt, std::nullopt, std::nullopt, false, at.line, at.column};
  const bool object = index_of(section.module->data_rows, section.module->rows[index]).has_value();
  if (keys.match_offset != nullptr) {
    auto offset = read_match_offset(*keys.match_offset, fmt::format("the match_offset of {}", what), section);
    if (!offset) return common::Unexpected{std::move(offset).error()};
    found.match_offset = *offset;
  }
  if (keys.rip != nullptr) {
    if (!object) {
      return common::Unexpected{
          fault_at(keys.rip_key->source(),
                   fmt::format("{} is code: only a data row steps through a RIP-relative operand", row))};
    }
    auto step = read_step(*keys.rip, fmt::format("the rip_relative step of {}", what), "{ at = ..., next = ... }",
                          found.pattern, Operand::rip_relative);
    if (!step) return common::Unexpected{std::move(step).error()};
    found.rip = *step;
  }
  if (keys.target != nullptr) {
    if (object) {
      return common::Unexpected{fault_at(
          keys.target_key->source(),
          fmt::format("{} is an object: only a code row is where a call, jmp or lea points; an object's signature "
                      "takes rip_relative",
                      row))};
    }
    auto step = read_step(*keys.target, fmt::format("the target step of {}", what), "{ at = ..., next = ... }",
                          found.pattern, Operand::reference);
    if (!step) return common::Unexpected{std::move(step).error()};
    found.target = *step;
  }
  if (keys.function != nullptr) {
    const std::string subject = fmt::format("the function of {}", what);
    const auto* value = keys.function->as_string();
    if (value == nullptr) return common::Unexpected{wrong_type(*keys.function, subject, "\"containing\"")};
    if (value->get() != "containing") {
      return common::Unexpected{fault_at(
          keys.function->source(), fmt::format("{} must be \"containing\", not {}", subject, file_text(value->get())))};
    }
    if (object) {
      return common::Unexpected{
          fault_at(keys.function_key->source(),
                   fmt::format("{} is an object: only a code row is the function containing a match", row))};
    }
    found.containing = true;
  }
  if (keys.string != nullptr) {
    auto check = read_string_check(*keys.string, what, found.pattern, context);
    if (!check) return common::Unexpected{std::move(check).error()};
    found.string = std::move(*check);
  }
  return found;
}

// A `signatures` array: 1 to max_row_signatures tables, each a signature of
// the row with its own keys.
Checked<RowSignatures> read_signature_list(const toml::node& node, std::string_view row, std::size_t index,
                                           const Section& section, const Context& context) {
  const std::string subject = fmt::format("the signatures of {}", row);
  const auto* array = node.as_array();
  if (array == nullptr) return common::Unexpected{wrong_type(node, subject, "an array of tables { signature = ... }")};
  if (array->empty() || array->size() > max_row_signatures) {
    return common::Unexpected{fault_at(
        node.source(), fmt::format("{} are {}; a row takes 1 to {}", subject, array->size(), max_row_signatures))};
  }
  RowSignatures signatures;
  for (std::size_t i = 0; i < array->size(); ++i) {
    const toml::node& element = *array->get(i);
    const std::string what = fmt::format("signature {} of {}", i + 1, row);
    const auto* table = element.as_table();
    if (table == nullptr) return common::Unexpected{wrong_type(element, what, "a table { signature = ... }")};
    auto keys = read_row_keys(*table, what, true);
    if (!keys) return common::Unexpected{std::move(keys).error()};
    auto found = read_row_signature(*keys, what, row, index, section, context);
    if (!found) return common::Unexpected{std::move(found).error()};
    signatures.push_back(std::move(*found));
  }
  return signatures;
}

// A row is its offset, a table that holds it, or a table with its
// signature or signatures.
Checked<void> read_row(const toml::node& node, std::size_t index, Section& section, const Context& context) {
  const std::string what = fmt::format("row {} of {}", section.module->rows[index], section.module->name);
  const toml::node* offset = &node;
  std::string offset_what = what;
  if (const auto* table = node.as_table()) {
    auto keys = read_row_keys(*table, what, false);
    if (!keys) return common::Unexpected{std::move(keys).error()};
    if (keys->signatures != nullptr) {
      auto found = read_signature_list(*keys->signatures, what, index, section, context);
      if (!found) return common::Unexpected{std::move(found).error()};
      section.rows[index] = RowValue{std::move(*found)};
      return {};
    }
    if (keys->signature != nullptr) {
      auto found = read_row_signature(*keys, what, what, index, section, context);
      if (!found) return common::Unexpected{std::move(found).error()};
      section.rows[index] = RowValue{RowSignatures{std::move(*found)}};
      return {};
    }
    offset = keys->offset;
    offset_what = "the offset of " + what;
  } else if (!node.is_integer()) {
    return common::Unexpected{wrong_type(node, what, "an offset or a table")};
  }
  if (!section.identity) return common::Unexpected{any_build_fault(offset->source(), section, "offsets")};
  auto read = read_offset(*offset, offset_what, section.identity->image_size);
  if (!read) return common::Unexpected{std::move(read).error()};
  section.rows[index] = RowValue{*read};
  return {};
}

Checked<void> read_rows(const toml::node& node, Section& section, const Context& context) {
  const ModuleSchema& module = *section.module;
  const auto* table = node.as_table();
  if (table == nullptr) return common::Unexpected{wrong_type(node, "rows", "a table")};
  for (const auto& [key, value] : *table) {
    const auto index = index_of(module.rows, key.str());
    if (!index) {
      return common::Unexpected{
          fault_at(key.source(), fmt::format("unknown row {} of {}", file_text(key.str()), module.name))};
    }
    // Rows are written into the section as they are read. A fault midway leaves it half filled,
    // but read_section then returns the fault and drops the section.
    if (auto read = read_row(value, *index, section, context); !read) return read;
  }
  return {};
}

// The name must go on with a dot right after the group: given "client.name", "client" is a group,
// while "cli" and "client.name" itself are not. The size test comes first so that the index stays
// inside the name.
bool names_a_group(std::span<const std::string_view> names, std::string_view group) {
  return std::any_of(names.begin(), names.end(), [group](std::string_view name) {
    return name.size() > group.size() && name.starts_with(group) && name[group.size()] == '.';
  });
}

// Layout values may be grouped in tables: `client.name = 0x16` states
// "client.name". A value stated twice, dotted and quoted, is a fault.
Checked<void> read_layout(const toml::table& table, const std::string& group, Section& section) {
  const ModuleSchema& module = *section.module;
  for (const auto& [key, value] : table) {
    const std::string name = group.empty() ? std::string(key.str()) : group + "." + std::string(key.str());
    // Only a table whose path begins some schema name is entered, so the depth of recursion is
    // bounded by the schema's names and not by the file. Any other table falls through: an unknown
    // name is reported at its key, and a known value given as a table fails in read_number.
    if (const auto* inner = value.as_table(); inner != nullptr && names_a_group(module.layout, name)) {
      if (auto read = read_layout(*inner, name, section); !read) return read;
      continue;
    }
    const auto index = index_of(module.layout, name);
    if (!index) {
      return common::Unexpected{
          fault_at(key.source(), fmt::format("unknown layout value {} of {}", file_text(name), module.name))};
    }
    // To the parser a quoted "client.name" and a dotted client.name are different keys, so it
    // accepts both. Here they arrive at the same index, and the entry already filled shows the
    // repeat.
    if (section.layout[*index]) {
      return common::Unexpected{fault_at(key.source(), fmt::format("layout value {} is stated twice", name))};
    }
    auto number = read_number(value, fmt::format("layout value {} of {}", name, module.name));
    if (!number) return common::Unexpected{std::move(number).error()};
    section.layout[*index] = *number;
  }
  return {};
}

Checked<const ModuleSchema*> read_module_name(const toml::table& table, Schema schema) {
  const toml::node* name = table.get("name");
  if (name == nullptr) return common::Unexpected{fault_at(table.source(), "a [[module]] section needs a name")};
  const auto* text = name->as_string();
  if (text == nullptr) return common::Unexpected{wrong_type(*name, "the module's name", "a string")};
  const auto found = std::find_if(schema.begin(), schema.end(),
                                  [&](const ModuleSchema& module) { return module.name == text->get(); });
  // Points into the caller's schema, not at a copy, and the Section keeps this pointer. That is
  // why the schema has to outlive the parsed data.
  if (found != schema.end()) return &*found;
  std::string known;
  for (const ModuleSchema& module : schema) known += fmt::format("{}{}", known.empty() ? "" : ", ", module.name);
  return common::Unexpected{
      fault_at(name->source(), fmt::format("unknown module {}; the modules are {}", file_text(text->get()), known))};
}

// No identity at all makes a section for every build.
Checked<std::optional<BuildIdentity>> read_identity(const toml::table& table, std::string_view module) {
  const toml::node* image_size = table.get("image_size");
  if (image_size == nullptr) {
    if (table.get("time_stamp") == nullptr) return std::optional<BuildIdentity>{};
    return common::Unexpected{
        fault_at(table.source(), fmt::format("the {} section has a time_stamp and needs an image_size", module))};
  }
  auto size = read_number(*image_size, "image_size");
  if (!size) return common::Unexpected{std::move(size).error()};
  // With a size of 0 no offset could pass the range check.
  if (*size == 0) return common::Unexpected{fault_at(image_size->source(), "image_size must not be zero")};
  // A missing time_stamp stays none and is compared as such: the section then fits only a build
  // that has no stamp either, not every build of that size.
  BuildIdentity identity{*size, std::nullopt};
  if (const toml::node* time_stamp = table.get("time_stamp")) {
    auto stamp = read_number(*time_stamp, "time_stamp");
    if (!stamp) return common::Unexpected{std::move(stamp).error()};
    identity.time_stamp = *stamp;
  }
  return std::optional{identity};
}

Checked<Section> read_section(const toml::table& table, const Context& context) {
  auto module = read_module_name(table, context.schema);
  if (!module) return common::Unexpected{std::move(module).error()};
  auto identity = read_identity(table, (*module)->name);
  if (!identity) return common::Unexpected{std::move(identity).error()};
  Section section{*module, *identity, std::vector<std::optional<RowValue>>((*module)->rows.size()),
                  std::vector<std::optional<std::uint32_t>>((*module)->layout.size())};
  for (const auto& [key, value] : table) {
    Checked<void> read;
    if (key.str() == "rows") {
      read = read_rows(value, section, context);
    } else if (key.str() == "layout") {
      const auto* layout = value.as_table();
      if (layout == nullptr) return common::Unexpected{wrong_type(value, "layout", "a table")};
      if (!section.identity) return common::Unexpected{any_build_fault(key.source(), section, "layout values")};
      read = read_layout(*layout, {}, section);
    } else if (key.str() != "name" && key.str() != "image_size" && key.str() != "time_stamp") {
      return common::Unexpected{fault_at(
          key.source(), fmt::format("unknown key {} in the {} section", file_text(key.str()), section.module->name))};
    }
    if (!read) return common::Unexpected{read.error()};
  }
  return section;
}

std::string builds_text(const std::optional<BuildIdentity>& build) {
  return build ? identity_text(*build) : "every build";
}

Checked<std::vector<Section>> read_sections(const toml::table& document, const Context& context) {
  for (const auto& [key, value] : document) {
    if (key.str() != "module") {
      return common::Unexpected{fault_at(
          key.source(), fmt::format("unknown key {}: a file holds [[module]] sections", file_text(key.str())))};
    }
  }
  const toml::node* modules = document.get("module");
  if (modules == nullptr) return common::Unexpected{Fault{{1, 1}, "the file states no [[module]] section"}};
  if (!modules->is_array_of_tables()) {
    return common::Unexpected{wrong_type(*modules, "module", "an array of tables, [[module]]")};
  }
  std::vector<Section> sections;
  // Each module build's first section, by the line of its header.
  std::map<std::tuple<std::string_view, std::optional<std::uint64_t>, std::optional<std::uint32_t>>, std::uint32_t>
      seen;
  for (const toml::node& node : *modules->as_array()) {
    auto section = read_section(*node.as_table(), context);
    if (!section) return common::Unexpected{std::move(section).error()};
    const auto& identity = section->identity;
    const auto [first, fresh] =
        seen.try_emplace({section->module->name, identity ? std::optional{identity->image_size} : std::nullopt,
                          identity ? identity->time_stamp : std::nullopt},
                         node.source().begin.line);
    if (!fresh) {
      return common::Unexpected{
          fault_at(node.source(), fmt::format("a second {} section for {}; the first is at line {}",
                                              section->module->name, builds_text(section->identity), first->second))};
    }
    sections.push_back(std::move(*section));
  }
  return sections;
}

// toml++ 3.3 asks whether a non-ASCII character is whitespace wherever one
// may stand outside a string, and for some it reaches undefined behaviour.
// TOML allows non-ASCII text only in strings and comments, and no name or
// number of a file is anything but ASCII: so each well-formed non-ASCII
// character goes to the parser as '?', which it takes there and nowhere
// else, keeping every column. Ill-formed bytes stay for it to refuse. Where
// it stands is kept, since a signature takes a '?' for a wildcard.
struct ParserText {
  std::string ascii;
  std::vector<toml::source_position> replaced;
};

ParserText parser_text(std::string_view text) {
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  ParserText parsed;
  std::string& ascii = parsed.ascii;
  ascii.reserve(text.size());
  if (text.starts_with(byte_order_mark)) {
    ascii += byte_order_mark;
    text.remove_prefix(byte_order_mark.size());
  }
  toml::source_position at{1, 1};
  while (!text.empty()) {
    const char next = text.front();
    if (static_cast<unsigned char>(next) < 0x80) {
      ascii += next;
      text.remove_prefix(1);
      // Positions are counted in characters, not bytes, to agree with the parser's: a two-byte
      // character becomes one '?' and advances one column. The comparison in read_pattern depends
      // on both counts being the same.
      at = next == '\n' ? toml::source_position{at.line + 1, 1} : toml::source_position{at.line, at.column + 1};
      continue;
    }
    const velloc::Utf8Scalar scalar = velloc::next_utf8_scalar(text);
    // The decoder's replacement value U+FFFD can also be a character that the text really
    // contains. Its own three bytes, EF BF BD, tell that case from an ill-formed sequence.
    const bool well_formed = scalar.value != U'\uFFFD' || text.starts_with("\xEF\xBF\xBD");
    if (well_formed) {
      ascii += '?';
      parsed.replaced.push_back(at);
      ++at.column;
    } else {
      ascii += text.substr(0, scalar.length);
    }
    text.remove_prefix(scalar.length);
  }
  return parsed;
}

// The parser may place a fault one column past the end of the last line, or
// past its line break: a position shown to a reader lies inside the file,
// on the line after a line break, or just after the last character.
toml::source_position inside(std::string_view text, toml::source_position where) {
  std::size_t line_start = 0;
  for (toml::source_index line = 1; line < where.line; ++line) {
    const std::size_t next = text.find('\n', line_start);
    if (next == std::string_view::npos) break;
    line_start = next + 1;
  }
  const std::size_t line_end = std::min(text.find('\n', line_start), text.size());
  const auto length = static_cast<toml::source_index>(line_end - line_start);
  if (where.column <= length + 1) return where;
  if (line_end < text.size()) return {static_cast<toml::source_index>(where.line + 1), 1};
  return {where.line, static_cast<toml::source_index>(length + 1)};
}

GameDataError error_of(std::string_view file_name, std::string_view text, Fault fault) {
  const toml::source_position where = inside(text, fault.where);
  return {std::string(file_name), where.line, where.column, std::move(fault.message)};
}

}  // namespace

std::string identity_text(const BuildIdentity& identity) {
  if (!identity.time_stamp) return fmt::format("image size {:#x}, no time stamp", identity.image_size);
  return fmt::format("image size {:#x}, time stamp {:#010x}", identity.image_size, *identity.time_stamp);
}

const std::uint32_t* Section::offset(std::size_t row) const {
  return rows.at(row) ? std::get_if<std::uint32_t>(&*rows[row]) : nullptr;
}

const RowSignatures* Section::signatures(std::size_t row) const {
  return rows.at(row) ? std::get_if<RowSignatures>(&*rows[row]) : nullptr;
}

namespace {

// Where the displacement at `step` of a match at `from` points.
std::int64_t pointed_at(std::span<const std::uint8_t> matched, std::int64_t from, RipStep step) {
  std::int32_t displacement = 0;
  std::memcpy(&displacement, &matched[step.at], sizeof displacement);
  return from + step.next + displacement;
}

bool rip_relative_at(std::span<const std::uint8_t> matched, RipStep step) {
  return (matched[step.at - 1] & 0xc7) == 0x05;
}

}  // namespace

common::Expected<std::uint64_t, LocateFault> RowSignature::locate(std::span<const std::uint8_t> matched,
                                                                  std::uint64_t match, std::uint64_t image_size) const {
  const auto from = static_cast<std::int64_t>(match);
  std::int64_t address = from + match_offset;
  if (rip) {
    if (!rip_relative_at(matched, *rip)) return common::Unexpected{LocateFault{LocateFault::Kind::NotRipRelative}};
    address = pointed_at(matched, from, *rip);
  }
  if (target) address = pointed_at(matched, from, *target);
  if (address < 0 || static_cast<std::uint64_t>(address) >= image_size) {
    return common::Unexpected{LocateFault{LocateFault::Kind::OutsideImage, address}};
  }
  return static_cast<std::uint64_t>(address);
}

bool RowSignature::string_holds(std::span<const std::uint8_t> matched, std::uint64_t match,
                                const ReadBytes& read) const {
  if (!string) return true;
  if (!rip_relative_at(matched, string->operand)) return false;
  const std::int64_t address = pointed_at(matched, static_cast<std::int64_t>(match), string->operand);
  if (address < 0) return false;
  const std::span<const std::uint8_t> held = read(static_cast<std::uint64_t>(address), string->text.size() + 1);
  return held.size() == string->text.size() + 1 && held.back() == 0 &&
         std::memcmp(held.data(), string->text.data(), string->text.size()) == 0;
}

const Section* GameData::any_build_section(std::string_view module) const {
  const auto found = std::find_if(sections.begin(), sections.end(), [&](const Section& section) {
    return section.module->name == module && !section.identity;
  });
  return found == sections.end() ? nullptr : &*found;
}

const Section* GameData::section_for(std::string_view module, const BuildIdentity& identity) const {
  const auto found = std::find_if(sections.begin(), sections.end(), [&](const Section& section) {
    // A section without an identity does not equal any build, so this gives no fallback: callers
    // ask any_build_section() for that one. The first hit is the only one, since read_sections
    // refuses repeats.
    return section.module->name == module && section.identity == identity;
  });
  return found == sections.end() ? nullptr : &*found;
}

std::string GameDataError::text() const {
  if (line == 0) return fmt::format("{}: {}; the file is ignored", file, message);
  return fmt::format("{}:{}:{}: {}; the file is ignored", file, line, column, message);
}

common::Expected<GameData, GameDataError> parse_game_data(std::string_view text, std::string_view file_name,
                                                          Schema schema) {
  if (text.size() > max_file_size) {
    return common::Unexpected{
        GameDataError{std::string(file_name), 0, 0, fmt::format("is larger than {} bytes", max_file_size)}};
  }
  if (text.empty()) return common::Unexpected{error_of(file_name, text, {{1, 1}, "the file is empty"})};
  const ParserText parsed = parser_text(text);
  toml::parse_result document = toml::parse(parsed.ascii);
  if (!document) {
    // The parser's description may quote the file.
    std::string message;
    velloc::write_log_text(document.error().description(), std::back_inserter(message));
    return common::Unexpected{error_of(file_name, parsed.ascii, {document.error().source().begin, std::move(message)})};
  }
  auto sections = read_sections(document.table(), Context{schema, parsed.replaced});
  if (!sections) return common::Unexpected{error_of(file_name, parsed.ascii, std::move(sections).error())};
  return GameData{std::string(file_name), std::move(*sections)};
}

}  // namespace corvane::gamedata
