#include "corvane/gamedata/game_data.h"

#include <algorithm>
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
  const auto* integer = node.as_integer();
  if (integer == nullptr) return common::Unexpected{wrong_type(node, what, "an integer")};
  const std::int64_t value = integer->get();
  if (value < 0) return common::Unexpected{fault_at(node.source(), fmt::format("{} must not be negative", what))};
  if (value > UINT32_MAX) {
    return common::Unexpected{fault_at(node.source(), fmt::format("{} {:#x} does not fit 32 bits", what, value))};
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::size_t> index_of(std::span<const std::string_view> names, std::string_view name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

// The keys that a row given as a table will take for its signature.
constexpr std::string_view signature_keys[] = {"signature", "match_offset", "rip_relative"};

Checked<std::uint32_t> read_offset(const toml::node& node, std::string_view what, std::uint64_t image_size) {
  auto offset = read_number(node, what);
  if (offset && *offset >= image_size) {
    return common::Unexpected{fault_at(
        node.source(), fmt::format("{} {:#x} lies outside the image of {:#x} bytes", what, *offset, image_size))};
  }
  return offset;
}

// A row is its offset, or a table that holds it.
Checked<std::uint32_t> read_row(const toml::node& node, std::string_view what, std::uint64_t image_size) {
  const auto* table = node.as_table();
  if (table == nullptr) {
    if (!node.is_integer()) return common::Unexpected{wrong_type(node, what, "an offset or a table")};
    return read_offset(node, what, image_size);
  }
  const toml::node* offset = nullptr;
  for (const auto& [key, value] : *table) {
    if (key.str() == "offset") {
      offset = &value;
    } else if (index_of(signature_keys, key.str())) {
      return common::Unexpected{
          fault_at(key.source(), fmt::format("{}: signatures are not supported yet by this plugin", what))};
    } else {
      return common::Unexpected{
          fault_at(key.source(), fmt::format("unknown key {} in {}", file_text(key.str()), what))};
    }
  }
  if (offset == nullptr) return common::Unexpected{fault_at(node.source(), fmt::format("{} gives no offset", what))};
  return read_offset(*offset, fmt::format("the offset of {}", what), image_size);
}

Checked<void> read_rows(const toml::node& node, Section& section) {
  const ModuleSchema& module = *section.module;
  const auto* table = node.as_table();
  if (table == nullptr) return common::Unexpected{wrong_type(node, "rows", "a table")};
  for (const auto& [key, value] : *table) {
    const auto index = index_of(module.rows, key.str());
    if (!index) {
      return common::Unexpected{
          fault_at(key.source(), fmt::format("unknown row {} of {}", file_text(key.str()), module.name))};
    }
    auto offset = read_row(value, fmt::format("row {} of {}", key.str(), module.name), section.identity.image_size);
    if (!offset) return common::Unexpected{std::move(offset).error()};
    section.rows[*index] = *offset;
  }
  return {};
}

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
    if (const auto* inner = value.as_table(); inner != nullptr && names_a_group(module.layout, name)) {
      if (auto read = read_layout(*inner, name, section); !read) return read;
      continue;
    }
    const auto index = index_of(module.layout, name);
    if (!index) {
      return common::Unexpected{
          fault_at(key.source(), fmt::format("unknown layout value {} of {}", file_text(name), module.name))};
    }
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
  if (found != schema.end()) return &*found;
  std::string known;
  for (const ModuleSchema& module : schema) known += fmt::format("{}{}", known.empty() ? "" : ", ", module.name);
  return common::Unexpected{
      fault_at(name->source(), fmt::format("unknown module {}; the modules are {}", file_text(text->get()), known))};
}

Checked<BuildIdentity> read_identity(const toml::table& table, std::string_view module) {
  const toml::node* image_size = table.get("image_size");
  if (image_size == nullptr) {
    return common::Unexpected{fault_at(table.source(), fmt::format("the {} section needs an image_size", module))};
  }
  auto size = read_number(*image_size, "image_size");
  if (!size) return common::Unexpected{std::move(size).error()};
  if (*size == 0) return common::Unexpected{fault_at(image_size->source(), "image_size must not be zero")};
  BuildIdentity identity{*size, std::nullopt};
  if (const toml::node* time_stamp = table.get("time_stamp")) {
    auto stamp = read_number(*time_stamp, "time_stamp");
    if (!stamp) return common::Unexpected{std::move(stamp).error()};
    identity.time_stamp = *stamp;
  }
  return identity;
}

Checked<Section> read_section(const toml::table& table, Schema schema) {
  auto module = read_module_name(table, schema);
  if (!module) return common::Unexpected{std::move(module).error()};
  auto identity = read_identity(table, (*module)->name);
  if (!identity) return common::Unexpected{std::move(identity).error()};
  Section section{*module, *identity, std::vector<std::optional<std::uint32_t>>((*module)->rows.size()),
                  std::vector<std::optional<std::uint32_t>>((*module)->layout.size())};
  for (const auto& [key, value] : table) {
    Checked<void> read;
    if (key.str() == "rows") {
      read = read_rows(value, section);
    } else if (key.str() == "layout") {
      const auto* layout = value.as_table();
      if (layout == nullptr) return common::Unexpected{wrong_type(value, "layout", "a table")};
      read = read_layout(*layout, {}, section);
    } else if (key.str() != "name" && key.str() != "image_size" && key.str() != "time_stamp") {
      return common::Unexpected{fault_at(
          key.source(), fmt::format("unknown key {} in the {} section", file_text(key.str()), section.module->name))};
    }
    if (!read) return common::Unexpected{read.error()};
  }
  return section;
}

std::string identity_text(const BuildIdentity& identity) {
  if (!identity.time_stamp) return fmt::format("image size {:#x}, no time stamp", identity.image_size);
  return fmt::format("image size {:#x}, time stamp {:#x}", identity.image_size, *identity.time_stamp);
}

Checked<std::vector<Section>> read_sections(const toml::table& document, Schema schema) {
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
  std::map<std::tuple<std::string_view, std::uint64_t, std::optional<std::uint32_t>>, std::uint32_t> seen;
  for (const toml::node& node : *modules->as_array()) {
    auto section = read_section(*node.as_table(), schema);
    if (!section) return common::Unexpected{std::move(section).error()};
    const auto [first, fresh] = seen.try_emplace(
        {section->module->name, section->identity.image_size, section->identity.time_stamp}, node.source().begin.line);
    if (!fresh) {
      return common::Unexpected{
          fault_at(node.source(), fmt::format("a second {} section for {}; the first is at line {}",
                                              section->module->name, identity_text(section->identity), first->second))};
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
// else, keeping every column. Ill-formed bytes stay for it to refuse.
std::string parser_text(std::string_view text) {
  constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
  std::string ascii;
  ascii.reserve(text.size());
  if (text.starts_with(byte_order_mark)) {
    ascii += byte_order_mark;
    text.remove_prefix(byte_order_mark.size());
  }
  while (!text.empty()) {
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      ascii += text.front();
      text.remove_prefix(1);
      continue;
    }
    const velloc::Utf8Scalar scalar = velloc::next_utf8_scalar(text);
    const bool well_formed = scalar.value != U'\uFFFD' || text.starts_with("\xEF\xBF\xBD");
    if (well_formed) {
      ascii += '?';
    } else {
      ascii += text.substr(0, scalar.length);
    }
    text.remove_prefix(scalar.length);
  }
  return ascii;
}

GameDataError error_of(std::string_view file_name, Fault fault) {
  return {std::string(file_name), fault.where.line, fault.where.column, std::move(fault.message)};
}

}  // namespace

std::optional<std::uint32_t> Section::row(std::string_view name) const {
  const auto index = index_of(module->rows, name);
  return index ? rows[*index] : std::nullopt;
}

std::optional<std::uint32_t> Section::layout_value(std::string_view name) const {
  const auto index = index_of(module->layout, name);
  return index ? layout[*index] : std::nullopt;
}

const Section* GameData::section_for(std::string_view module, const BuildIdentity& identity) const {
  const auto found = std::find_if(sections.begin(), sections.end(), [&](const Section& section) {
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
  if (text.empty()) return common::Unexpected{error_of(file_name, {{1, 1}, "the file is empty"})};
  toml::parse_result document = toml::parse(parser_text(text));
  if (!document) {
    // The parser's description may quote the file.
    std::string message;
    velloc::write_log_text(document.error().description(), std::back_inserter(message));
    return common::Unexpected{error_of(file_name, {document.error().source().begin, std::move(message)})};
  }
  auto sections = read_sections(document.table(), schema);
  if (!sections) return common::Unexpected{error_of(file_name, std::move(sections).error())};
  return GameData{std::string(file_name), std::move(*sections)};
}

}  // namespace corvane::gamedata
