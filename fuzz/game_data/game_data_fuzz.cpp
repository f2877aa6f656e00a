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

#include <fmt/format.h>

#include "check.h"
#include "corvane/gamedata/game_data.h"
#include "reference_text.h"

namespace fuzz {
namespace {

using corvane::gamedata::GameData;
using corvane::gamedata::GameDataError;
using corvane::gamedata::ModuleSchema;
using corvane::gamedata::Section;

constexpr std::string_view engine_rows[] = {"server", "game_clients", "create_fake_client", "client_array",
                                            "SomeSubFunc_Connect"};
constexpr std::string_view engine_layout[] = {"client_stride", "client.edict",    "client.name",
                                              "client.signon", "client.clan_tag", "client.fake_player"};
constexpr std::string_view server_rows[] = {"client_fully_connected", "run_null_command", "player_by_index",
                                            "SomeRunUsercmdFunc"};
constexpr std::string_view server_layout[] = {"player.index", "player.team", "player.clan_tag"};
constexpr ModuleSchema schema[] = {{"engine.dll", engine_rows, engine_layout},
                                   {"server.dll", server_rows, server_layout}};

// The longest message a record should carry: a fault's words and a name from
// the file cut to 64 bytes, each of which may have become a 4-byte escape.
constexpr std::size_t longest_message = 512;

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
  check(reference_lossy(error.message) == error.message, "the message is UTF-8");
  check(std::none_of(error.message.begin(), error.message.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
        [&] { return "a control character in " + hex(error.message.data(), error.message.size()); });
}

std::string toml_key(std::string_view name) { return fmt::format("\"{}\"", name); }

// The sections as a file of their own, each value in the simplest form.
std::string written_back(const GameData& data) {
  std::string text;
  for (const Section& section : data.sections) {
    text +=
        fmt::format("[[module]]\nname = \"{}\"\nimage_size = {}\n", section.module->name, section.identity.image_size);
    if (section.identity.time_stamp) text += fmt::format("time_stamp = {}\n", *section.identity.time_stamp);
    text += "[module.rows]\n";
    for (std::size_t i = 0; i < section.rows.size(); ++i) {
      if (section.rows[i]) text += fmt::format("{} = {}\n", toml_key(section.module->rows[i]), *section.rows[i]);
    }
    text += "[module.layout]\n";
    for (std::size_t i = 0; i < section.layout.size(); ++i) {
      if (section.layout[i]) text += fmt::format("{} = {}\n", toml_key(section.module->layout[i]), *section.layout[i]);
    }
  }
  return text;
}

void check_data(const GameData& data) {
  check(!data.sections.empty(), "a file that is read states a section");
  std::set<std::tuple<std::string_view, std::uint64_t, std::optional<std::uint32_t>>> identities;
  for (const Section& section : data.sections) {
    check(section.module == &schema[0] || section.module == &schema[1], "the module is the schema's");
    check(section.rows.size() == section.module->rows.size() && section.layout.size() == section.module->layout.size(),
          "a value for each name of the schema");
    check(section.identity.image_size > 0 && section.identity.image_size <= UINT32_MAX, "the image size fits");
    check(identities.emplace(section.module->name, section.identity.image_size, section.identity.time_stamp).second,
          "one section per module build");
    for (const auto& row : section.rows) {
      check(!row || *row < section.identity.image_size, [&] { return fmt::format("row {:#x} outside", *row); });
    }
    check(data.section_for(section.module->name, section.identity) == &section, "each section is found by its build");
  }
}

void check_same(const GameData& first, const GameData& second) {
  check(first.sections.size() == second.sections.size(), "as many sections written back");
  for (std::size_t i = 0; i < first.sections.size(); ++i) {
    const Section& a = first.sections[i];
    const Section& b = second.sections[i];
    check(a.module == b.module && a.identity == b.identity && a.rows == b.rows && a.layout == b.layout,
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
  fuzz::check_data(*read);
  const std::string again = fuzz::written_back(*read);
  const auto reread = corvane::gamedata::parse_game_data(again, "fuzz.toml", fuzz::schema);
  fuzz::check(reread.has_value(), [&] { return "written back, refused: " + reread.error().text() + "\n" + again; });
  fuzz::check_same(*read, *reread);
  return 0;
}
