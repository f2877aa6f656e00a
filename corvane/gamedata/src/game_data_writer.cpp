#include <fmt/format.h>

#include "corvane/gamedata/game_data.h"
#include "signature/pattern.h"

namespace corvane::gamedata {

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
    const RowSignature* found = section.signature(i);
    if (found == nullptr) continue;
    signatures += fmt::format("\n[module.rows.{}]\nsignature = \"{}\"\n", module.rows[i],
                              signature::format_signature(found->pattern));
    if (found->match_offset != 0) signatures += fmt::format("match_offset = {}\n", found->match_offset);
    if (found->rip)
      signatures += fmt::format("rip_relative = {{ at = {}, next = {} }}\n", found->rip->at, found->rip->next);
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
