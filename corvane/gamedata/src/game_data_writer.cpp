#include <fmt/format.h>

#include "corvane/gamedata/game_data.h"
#include "signature/pattern.h"
#include "velloc/text.h"

namespace corvane::gamedata {

namespace {

// A TOML basic string that the reader takes back as `text`: ASCII only, so
// that no character of it reaches the parser replaced.
std::string toml_string(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const velloc::Utf8Scalar scalar = velloc::next_utf8_scalar(text);
    text.remove_prefix(scalar.length);
    if (scalar.value == U'"' || scalar.value == U'\\') {
      out += fmt::format("\\{}", static_cast<char>(scalar.value));
    } else if (scalar.value >= 0x20 && scalar.value < 0x7f) {
      out += static_cast<char>(scalar.value);
    } else if (scalar.value <= 0xffff) {
      out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(scalar.value));
    } else {
      out += fmt::format("\\U{:08X}", static_cast<std::uint32_t>(scalar.value));
    }
  }
  return out + "\"";
}

std::string step_text(const RipStep& step) { return fmt::format("at = {}, next = {}", step.at, step.next); }

// Whether the signature needs a key only an entry of `signatures` takes.
bool needs_entry(const RowSignature& signature) { return signature.target || signature.string || signature.containing; }

// One entry of a `signatures` array, on a line of its own.
std::string entry_text(const RowSignature& signature) {
  std::string text = fmt::format("  {{ signature = \"{}\"", signature::format_signature(signature.pattern));
  if (signature.match_offset != 0) text += fmt::format(", match_offset = {}", signature.match_offset);
  if (signature.rip) text += fmt::format(", rip_relative = {{ {} }}", step_text(*signature.rip));
  if (signature.target) text += fmt::format(", target = {{ {} }}", step_text(*signature.target));
  if (signature.string) {
    text += fmt::format(", string = {{ {}, text = {} }}", step_text(signature.string->operand),
                        toml_string(signature.string->text));
  }
  if (signature.containing) text += ", function = \"containing\"";
  return text + " },\n";
}

std::string row_text(std::string_view row, const RowSignatures& signatures) {
  std::string text = fmt::format("\n[module.rows.{}]\n", row);
  if (signatures.size() > 1 || needs_entry(signatures.front())) {
    text += "signatures = [\n";
    for (const RowSignature& signature : signatures) text += entry_text(signature);
    return text + "]\n";
  }
  const RowSignature& signature = signatures.front();
  text += fmt::format("signature = \"{}\"\n", signature::format_signature(signature.pattern));
  if (signature.match_offset != 0) text += fmt::format("match_offset = {}\n", signature.match_offset);
  if (signature.rip) text += fmt::format("rip_relative = {{ {} }}\n", step_text(*signature.rip));
  return text;
}

}  // namespace

std::string section_text(const Section& section, std::string_view identity_keys) {
  const ModuleSchema& module = *section.module;
  std::string text = fmt::format("[[module]]\nname = \"{}\"\n", module.name);
  if (!identity_keys.empty()) {
    text += fmt::format("{}\n", identity_keys);
  } else if (section.identity) {
    text += fmt::format("image_size = {:#x}\n", section.identity->image_size);
    if (section.identity->time_stamp) text += fmt::format("time_stamp = {:#x}\n", *section.identity->time_stamp);
  }
  std::string offsets;
  std::string signatures;
  for (std::size_t i = 0; i < section.rows.size(); ++i) {
    if (const std::uint32_t* offset = section.offset(i))
      offsets += fmt::format("{} = {:#x}\n", module.rows[i], *offset);
    const RowSignatures* found = section.signatures(i);
    if (found != nullptr && !found->empty()) signatures += row_text(module.rows[i], *found);
  }
  if (!offsets.empty()) text += "\n[module.rows]\n" + offsets;
  text += signatures;
  std::string layout;
  for (std::size_t i = 0; i < section.layout.size(); ++i) {
    if (section.layout[i]) layout += fmt::format("{} = {:#x}\n", module.layout[i], *section.layout[i]);
  }
  if (!layout.empty()) text += "\n[module.layout]\n" + layout;
  return text;
}

}  // namespace corvane::gamedata
