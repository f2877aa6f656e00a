#include "corvane/gamedata/game_data.h"
#include "corvane/gamedata/testing/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/path_text.h"
#include "signature/pattern.h"

namespace {

using corvane::gamedata::BuildIdentity;
using corvane::gamedata::GameData;

using corvane::gamedata::testing::schema;

// A section's values by their names in the schema, as a reader of the file
// would look them up.
std::size_t index_in(std::span<const std::string_view> names, std::string_view name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}
std::optional<std::uint32_t> offset_of(const corvane::gamedata::Section* section, std::string_view row) {
  const std::uint32_t* offset = section->offset(index_in(section->module->rows, row));
  return offset != nullptr ? std::optional{*offset} : std::nullopt;
}
const corvane::gamedata::RowSignatures* signatures_of(const corvane::gamedata::Section* section, std::string_view row) {
  return section->signatures(index_in(section->module->rows, row));
}
// The row's one signature, given as `signature`.
const corvane::gamedata::RowSignature* signature_of(const corvane::gamedata::Section* section, std::string_view row) {
  const auto* signatures = signatures_of(section, row);
  if (signatures == nullptr) return nullptr;
  EXPECT_EQ(signatures->size(), 1u) << row;
  return &signatures->front();
}
std::optional<std::uint32_t> layout_of(const corvane::gamedata::Section* section, std::string_view value) {
  return section->layout.at(index_in(section->module->layout, value));
}

// The fixed name is what the expected error texts begin with, and the test schema decides which
// modules, rows and layout names are known.
auto parse(std::string_view text) { return corvane::gamedata::parse_game_data(text, "corvane.local.toml", schema); }

// Shows three spellings of a layout name that must all end up as one dotted name: a bare dotted
// key, a quoted key with a dot in it, and a key inside the group's own table. The rows likewise
// use both forms, a plain number and a table with an offset.
constexpr std::string_view two_modules = R"(# a moved build
[[module]]
name = "server.dll"
image_size = 0x6b7000
time_stamp = 0x6c000000

[module.rows]
run_null_command = 0x5a9fe0
SomeRunUsercmdFunc = { offset = 0x6b6fff }  # the last byte of the image

[module.layout]
player.team = 0x5e8

[[module]]
name = "engine.dll"
image_size = 0x13f57000
# no time stamp: a build of a format without one

[module.layout]
client_stride = 0x2d730
"client.edict" = 0x14

[module.layout.client]
name = 0x18
)";

TEST(ParseGameData, ReadsEachSectionsIdentityRowsAndLayoutValues) {
  const auto data = parse(two_modules);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(data->file, "corvane.local.toml");
  ASSERT_EQ(data->sections.size(), 2u);

  const auto* server = data->section_for("server.dll", {0x6b7000, 0x6c000000});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(offset_of(server, "run_null_command"), 0x5a9fe0u);
  EXPECT_EQ(offset_of(server, "SomeRunUsercmdFunc"), 0x6b6fffu);
  EXPECT_EQ(offset_of(server, "player_by_index"), std::nullopt) << "left to the other sources";
  EXPECT_EQ(layout_of(server, "player.team"), 0x5e8u);
  EXPECT_EQ(layout_of(server, "player.index"), std::nullopt);
  EXPECT_EQ(server->rows.size(), std::size(corvane::gamedata::testing::server_rows)) << "in the schema's order";

  const auto* engine = data->section_for("engine.dll", {0x13f57000, std::nullopt});
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->module->name, "engine.dll");
  EXPECT_EQ(layout_of(engine, "client_stride"), 0x2d730u);
  EXPECT_EQ(layout_of(engine, "client.edict"), 0x14u) << "a quoted dotted name";
  EXPECT_EQ(layout_of(engine, "client.name"), 0x18u) << "a name inside its group's table";
  EXPECT_TRUE(std::all_of(engine->rows.begin(), engine->rows.end(), [](auto row) { return !row; }));
}

// A near miss must give nullptr and not the closest section, since offsets of one build mean
// nothing in another.
TEST(ParseGameData, ASectionIsForItsExactIdentityOnly) {
  const auto data = parse(two_modules);
  ASSERT_TRUE(data);
  // Each entry departs from a stated section in one respect: a time stamp off by one, a time stamp
  // left out, another image size, 0 in place of no time stamp, and then the server's identity
  // asked of engine.dll and of client.dll.
  const struct {
    std::string_view module;
    BuildIdentity identity;
  } others[] = {
      {"server.dll", {0x6b7000, 0x6c000001}}, {"server.dll", {0x6b7000, std::nullopt}},
      {"server.dll", {0x6b8000, 0x6c000000}}, {"engine.dll", {0x13f57000, 0}},
      {"engine.dll", {0x6b7000, 0x6c000000}}, {"client.dll", {0x6b7000, 0x6c000000}},
  };
  for (const auto& other : others) EXPECT_EQ(data->section_for(other.module, other.identity), nullptr) << other.module;
}

// The first two sections share the image size 0x1000 and differ only in that one has no time
// stamp. That is enough to make them separate builds and not duplicates, so the same row can hold
// 0x10 in one and 0x20 in the other.
TEST(ParseGameData, OneFileMayHoldSeveralBuildsOfAModule) {
  const auto data = parse(R"(
[[module]]
name = "server.dll"
image_size = 0x1000
rows.run_null_command = 0x10

[[module]]
name = "server.dll"
image_size = 0x1000
time_stamp = 7
rows.run_null_command = 0x20

[[module]]
name = "server.dll"
image_size = 0x2000
time_stamp = 7
)");
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(offset_of(data->section_for("server.dll", {0x1000, std::nullopt}), "run_null_command"), 0x10u);
  EXPECT_EQ(offset_of(data->section_for("server.dll", {0x1000, 7}), "run_null_command"), 0x20u);
  EXPECT_EQ(offset_of(data->section_for("server.dll", {0x2000, 7}), "run_null_command"), std::nullopt);
}

// Together with RefusesAFileBeyondTheBoundUnparsed this fixes the limit from both sides:
// max_file_size bytes are taken, one more is refused.
TEST(ParseGameData, TakesAFileOfExactlyTheBound) {
  std::string text = "[[module]]\nname = \"server.dll\"\nimage_size = 0x1000\n#";
  // The text ends in '#', so the padding only lengthens a comment. Without that character the x's
  // would be read as a key and the parse would fail for another reason than size.
  text.resize(corvane::gamedata::max_file_size, 'x');
  const auto data = parse(text);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(data->sections.size(), 1u);
}

TEST(ParseGameData, TakesNonAsciiTextInCommentsAndStrings) {
  const auto data = parse(
      "\xEF\xBB\xBF# f\u00fcr den Server \u2014 \u02de\n"
      "[[module]]  # \U0001f600\n"
      "name = \"server.dll\"\n"
      "image_size = 0x1000\n"
      "rows = { run_null_command = 0x10 }  # \u3000\n"
      "layout = { \"player.team\" = 4 }\n");
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(offset_of(data->section_for("server.dll", {0x1000, std::nullopt}), "run_null_command"), 0x10u);
}

constexpr std::string_view signatures = R"(
[[module]]
name = "engine.dll"           # no identity: for every build
[module.rows.create_fake_client]
signature = "48 89 5c 24 ?? 57 48 83 EC 20"
match_offset = -16             # the function starts before the match
[module.rows.client_array]
signature = "48 8D 0D ?? ?? ?? ?? E8"
rip_relative = { at = 3, next = 7 }

[[module]]
name = "engine.dll"
image_size = 0x13f57000
time_stamp = 0x6c1e0f38
rows.server = 0x1000
rows.game_clients = { signature = '48 8b 05 ?? ?? ?? ?? 48 85 C0', rip_relative = { next = 7, at = 3 } }
layout.client_stride = 0x2d730
)";

TEST(ParseGameData, KeepsEachRowsSignatureWithItsStep) {
  const auto data = parse(signatures);
  ASSERT_TRUE(data) << data.error().text();
  const auto* any = data->any_build_section("engine.dll");
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->identity, std::nullopt);
  EXPECT_EQ(data->any_build_section("server.dll"), nullptr);
  const auto* create = signature_of(any, "create_fake_client");
  ASSERT_NE(create, nullptr);
  EXPECT_EQ(signature::format_signature(create->pattern), "48 89 5C 24 ?? 57 48 83 EC 20");
  EXPECT_EQ(create->match_offset, -0x10);
  EXPECT_EQ(create->rip, std::nullopt);
  const auto* array = signature_of(any, "client_array");
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->match_offset, 0);
  EXPECT_EQ(array->rip, (corvane::gamedata::RipStep{3, 7}));
  EXPECT_EQ(signature_of(any, "server"), nullptr);
  for (std::size_t i = 0; i < any->rows.size(); ++i) EXPECT_EQ(any->offset(i), nullptr) << "signatures only";

  const auto* build = data->section_for("engine.dll", {0x13f57000, 0x6c1e0f38});
  ASSERT_NE(build, nullptr);
  EXPECT_EQ(offset_of(build, "server"), 0x1000u);
  EXPECT_EQ(signature_of(build, "server"), nullptr) << "an offset, not a signature";
  EXPECT_EQ(offset_of(build, "game_clients"), std::nullopt) << "a signature, not an offset";
  ASSERT_NE(signature_of(build, "game_clients"), nullptr);
  EXPECT_EQ(signature::format_signature(signature_of(build, "game_clients")->pattern), "48 8B 05 ?? ?? ?? ?? 48 85 C0");
  EXPECT_EQ(data->section_for("engine.dll", {0x1000, std::nullopt}), nullptr)
      << "the section for every build is not a build's own";
}

TEST(ParseGameData, KeepsEachOfARowsSignaturesWithItsKeys) {
  const auto data = parse(R"([[module]]
name = "server.dll"
[module.rows.SomeRunUsercmdFunc]
signatures = [
  { signature = "40 53 48 83 EC 20 8B 41 ??" },
  { signature = "E8 ?? ?? ?? ?? 48 8B D8", target = { at = 1, next = 5 } },
  { signature = "48 8D 15 ?? ?? ?? ?? 48 8B CB", string = { at = 3, next = 7, text = "Vips\u00e9Round" }, function = "containing" },
  { signature = "CC CC 48 89 5C 24 ??", match_offset = 2 },
]
[module.rows.client_fully_connected]
signatures = [{ signature = "48 8D 05 ?? ?? ?? ??", string = { at = 3, next = 7, text = "x" }, match_offset = -3 }]
)");
  ASSERT_TRUE(data) << data.error().text();
  const auto* section = data->any_build_section("server.dll");
  const auto* usercmd = signatures_of(section, "SomeRunUsercmdFunc");
  ASSERT_NE(usercmd, nullptr);
  ASSERT_EQ(usercmd->size(), 4u);
  const auto& start = (*usercmd)[0];
  EXPECT_EQ(signature::format_signature(start.pattern), "40 53 48 83 EC 20 8B 41 ??");
  EXPECT_EQ(std::pair(start.line, start.column), std::pair(5u, 17u)) << "where each signature's text stands";
  EXPECT_FALSE(start.target || start.string || start.containing || start.match_offset != 0);
  EXPECT_EQ((*usercmd)[1].target, (corvane::gamedata::RipStep{1, 5}));
  EXPECT_EQ((*usercmd)[1].line, 6u);
  const auto& string = (*usercmd)[2];
  EXPECT_EQ(string.string, (corvane::gamedata::StringCheck{{3, 7}, "Vips\xc3\xa9Round"})) << "UTF-8, from an escape";
  EXPECT_TRUE(string.containing);
  EXPECT_EQ((*usercmd)[3].match_offset, 2);
  const auto* connected = signatures_of(section, "client_fully_connected");
  ASSERT_NE(connected, nullptr);
  ASSERT_EQ(connected->size(), 1u);
  EXPECT_EQ(connected->front().match_offset, -3);
  EXPECT_EQ(connected->front().string->text, "x");
}

TEST(RowSignature, LocatesTheRowFromAMatch) {
  const auto data = parse(signatures);
  ASSERT_TRUE(data);
  const auto& create = *signature_of(data->any_build_section("engine.dll"), "create_fake_client");
  const auto& array = *signature_of(data->any_build_section("engine.dll"), "client_array");
  EXPECT_EQ(std::pair(create.line, create.column), std::pair(5u, 13u)) << "where the signature's text stands";
  EXPECT_EQ(std::pair(array.line, array.column), std::pair(8u, 13u));
  // lea rcx, [rip - 0x37] at 0x40: the object at 0x47 - 0x37 = 0x10.
  std::vector<std::uint8_t> lea = {0x48, 0x8d, 0x0d, 0xc9, 0xff, 0xff, 0xff, 0xe8};
  constexpr std::uint64_t image_size = 0x100;
  EXPECT_EQ(*array.locate(lea, 0x40, image_size), 0x10u);
  EXPECT_EQ(*create.locate(lea, 0x40, image_size), 0x30u);

  const auto fault = [&](const corvane::gamedata::RowSignature& row, std::uint64_t match) {
    const auto located = row.locate(lea, match, image_size);
    return located ? std::optional<std::pair<corvane::gamedata::LocateFault::Kind, std::int64_t>>()
                   : std::pair(located.error().kind, located.error().address);
  };
  using Kind = corvane::gamedata::LocateFault::Kind;
  EXPECT_EQ(fault(create, 0x08), std::pair(Kind::OutsideImage, std::int64_t{-8})) << "before the image";
  EXPECT_EQ(fault(create, 0x110), std::pair(Kind::OutsideImage, std::int64_t{0x100})) << "at its end";
  lea[2] = 0x4d;  // rcx, [rbp + disp32]: no RIP-relative operand
  EXPECT_EQ(fault(array, 0x40).value().first, Kind::NotRipRelative);
  lea[2] = 0x0d;
  lea[6] = 0x7f;  // a displacement far beyond the image
  EXPECT_EQ(fault(array, 0x40), std::pair(Kind::OutsideImage, std::int64_t{0x47} + 0x7fffffc9));
}

constexpr std::string_view section_head = "[[module]]\nname = \"server.dll\"\nimage_size = 0x6b6000\n";

// Each bad file: where the one error points and what it says.
struct BadFile {
  // Printed with a failed check, since the loop over the files has no other sign of which one it
  // was at.
  std::string_view what;
  // An owning string, because many entries are put together at run time from section_head or
  // engine_row.
  std::string text;
  // Lines and columns count from 1. An error about a value points at the value, one about a key at
  // the key, and one about something a section lacks at its [[module]] header.
  std::uint32_t line;
  std::uint32_t column;
  // A part of the message is enough, which leaves room for the parser library's own wording around
  // it.
  std::string_view message;
};

const BadFile bad_files[] = {
    {"empty", "", 1, 1, "the file is empty"},
    {"comments only", "# nothing yet\n\n", 1, 1, "the file states no [[module]] section"},
    {"malformed", "[[module]\nname = \"server.dll\"\n", 1, 10, "expected ']'"},
    {"a table header that starts no key", "[[\nname = 1\n", 1, 3, "expected bare key starting character"},
    // The parser places these past the last line's break; a reader is shown
    // the position after it, inside the file.
    {"an array open at the end", "a = [\n", 2, 1, ""},
    {"a table header open at the end", "[[module]]\nname = \"server.dll\"\n[module.rows\n", 3, 13, "expected ']'"},
    {"a table header on the last line", "[[module]]\n", 1, 1, "needs a name"},
    {"an array open at the end, without a line break", "a = [", 1, 6, ""},
    {"not UTF-8", "[[module]]\nname = \"server\xff.dll\"\n", 2, 14, "utf-8"},
    {"a non-ASCII space between tokens", std::string(section_head) + "time_stamp =\u30001\n", 4, 13,
     "could not determine value type"},
    {"a non-ASCII letter in a number", std::string(section_head) + "time_stamp = 0x1\u02de0\n", 4, 17, "saw '?'"},
    {"a duplicate key", std::string(section_head) + "image_size = 1\n", 4, 14, "cannot redefine"},
    {"a number beyond 64 bits", std::string(section_head) + "time_stamp = 0x1ffffffffffffffff\n", 4, 33,
     "not representable in 64 bits"},
    {"an unknown top-level key", "version = 2\n", 1, 1, "unknown key \"version\": a file holds [[module]] sections"},
    {"a single table for the sections", "[module]\nname = \"server.dll\"\n", 1, 1,
     "module must be an array of tables, [[module]], not a table"},
    {"a section without a name", "[[module]]\nimage_size = 1\n", 1, 1, "a [[module]] section needs a name"},
    {"a name that is no string", "[[module]]\nname = 3\n", 2, 8, "the module's name must be a string, not an integer"},
    {"an unknown module", "[[module]]\nname = \"libserver.dll\"\n", 2, 8,
     "unknown module \"libserver.dll\"; the modules are engine.dll, server.dll"},
    {"a time stamp without an image size", "[[module]]\nname = \"server.dll\"\ntime_stamp = 1\n", 1, 1,
     "the server.dll section has a time_stamp and needs an image_size"},
    {"a zero image size", "[[module]]\nname = \"server.dll\"\nimage_size = 0\n", 3, 14, "image_size must not be zero"},
    {"a negative image size", "[[module]]\nname = \"server.dll\"\nimage_size = -4096\n", 3, 14,
     "image_size must not be negative"},
    {"an image size beyond 32 bits", "[[module]]\nname = \"server.dll\"\nimage_size = 0x100000000\n", 3, 14,
     "image_size 0x100000000 does not fit 32 bits"},
    {"a time stamp that is no integer", std::string(section_head) + "time_stamp = 1.5\n", 4, 14,
     "time_stamp must be an integer, not a floating-point number"},
    {"an unknown key in a section", std::string(section_head) + "offsets = {}\n", 4, 1,
     "unknown key \"offsets\" in the server.dll section"},
    {"rows that are no table", std::string(section_head) + "rows = [1]\n", 4, 8, "rows must be a table, not an array"},
    {"an unknown row", std::string(section_head) + "[module.rows]\nserver = 0x10\n", 5, 1,
     "unknown row \"server\" of server.dll"},
    {"a negative row", std::string(section_head) + "[module.rows]\nrun_null_command = -1\n", 5, 20,
     "row run_null_command of server.dll must not be negative"},
    {"a row at the image's end", std::string(section_head) + "[module.rows]\nrun_null_command = 0x6b6000\n", 5, 20,
     "row run_null_command of server.dll 0x6b6000 lies outside the image of 0x6b6000 bytes"},
    {"a row beyond 32 bits", std::string(section_head) + "[module.rows]\nrun_null_command = 0x100000010\n", 5, 20,
     "row run_null_command of server.dll 0x100000010 does not fit 32 bits"},
    {"a row that is a string", std::string(section_head) + "[module.rows]\nrun_null_command = \"0x10\"\n", 5, 20,
     "row run_null_command of server.dll must be an offset or a table, not a string"},
    {"a row table without an offset", std::string(section_head) + "[module.rows]\nrun_null_command = {}\n", 5, 20,
     "row run_null_command of server.dll gives no offset"},
    {"a row table's offset outside the image",
     std::string(section_head) + "[module.rows]\nrun_null_command = { offset = 0x7000000 }\n", 5, 31,
     "the offset of row run_null_command of server.dll 0x7000000 lies outside the image of 0x6b6000 bytes"},
    {"an unknown key in a row table", std::string(section_head) + "[module.rows]\nrun_null_command = { at = 1 }\n", 5,
     22, "unknown key \"at\" in row run_null_command of server.dll"},
    {"layout that is no table", std::string(section_head) + "layout = 1\n", 4, 10,
     "layout must be a table, not an integer"},
    {"an unknown layout value", std::string(section_head) + "[module.layout]\nplayer.teams = 4\n", 5, 8,
     "unknown layout value \"player.teams\" of server.dll"},
    {"an unknown layout group", std::string(section_head) + "[module.layout.client]\nname = 0x16\n", 4, 16,
     "unknown layout value \"client\" of server.dll"},
    {"a group given a number", std::string(section_head) + "[module.layout]\nplayer = 4\n", 5, 1,
     "unknown layout value \"player\" of server.dll"},
    {"a layout value stated twice",
     std::string(section_head) + "[module.layout]\nplayer.team = 4\n\"player.team\" = 8\n", 6, 1,
     "layout value player.team is stated twice"},
    {"a negative layout value", std::string(section_head) + "[module.layout]\nplayer.team = -4\n", 5, 15,
     "layout value player.team of server.dll must not be negative"},
    {"a layout value that is a boolean", std::string(section_head) + "[module.layout]\nplayer.team = true\n", 5, 15,
     "layout value player.team of server.dll must be an integer, not a boolean"},
    {"a second section for one build",
     std::string(section_head) + "time_stamp = 5\n\n[[module]]\nname = \"engine.dll\"\nimage_size = 0x6b6000\n\n" +
         std::string(section_head) + "time_stamp = 5\n",
     10, 1, "a second server.dll section for image size 0x6b6000, time stamp 0x00000005; the first is at line 1"},
};

// A row's table under its own header, from line 5; a signature's text
// starts at column 14.
std::string engine_row(std::string_view row, std::string_view keys) {
  return fmt::format("[[module]]\nname = \"engine.dll\"\nimage_size = 0x1000\n[module.rows.{}]\n{}\n", row, keys);
}

const BadFile bad_signatures[] = {
    {"wildcards only", engine_row("client_array", "signature = \"?? ??\""), 5, 14,
     "the signature of row client_array of engine.dll: no fixed byte"},
    {"an empty signature", engine_row("client_array", "signature = ''"), 5, 14, "no fixed byte"},
    {"odd hex", engine_row("client_array", "signature = \"48 8 57\""), 5, 17,
     "the signature of row client_array of engine.dll: odd number of hex digits"},
    {"a lone question mark inside a byte", engine_row("client_array", "signature = '48 4? 57'"), 5, 17,
     "a wildcard is a token of its own"},
    {"a non-ASCII character", engine_row("client_array", "signature = \"48 \u00e9 57\""), 5, 17,
     "not a hex digit, ? or space"},
    {"an escape, which leaves the column to the string's start",
     engine_row("client_array", "signature = \"48 \\u0034\""), 5, 13, "odd number of hex digits"},
    {"a signature that is no string", engine_row("client_array", "signature = 0x48"), 5, 13,
     "the signature of row client_array of engine.dll must be a string, not an integer"},
    {"an offset and a signature", engine_row("client_array", "offset = 0x10\nsignature = \"48\""), 6, 1,
     "row client_array of engine.dll gives an offset and \"signature\"; an offset takes no signature"},
    {"a match_offset before an offset", engine_row("client_array", "match_offset = 4\noffset = 0x10"), 6, 1,
     "row client_array of engine.dll gives an offset and a signature's key; an offset takes no signature"},
    {"a match_offset without a signature", engine_row("client_array", "match_offset = 4"), 5, 16,
     "row client_array of engine.dll gives no signature to start from"},
    {"a match_offset and a step",
     engine_row("client_array",
                "signature = \"48 8D 0D ?? ?? ?? ??\"\nmatch_offset = 4\nrip_relative = {at = 3, next = 7}"),
     7, 1, "gives a match_offset and a rip_relative step; it takes one of them"},
    {"a match_offset outside the image", engine_row("server", "signature = \"C3\"\nmatch_offset = -4096"), 6, 16,
     "the match_offset of row server of engine.dll -0x1000 leads outside the image of 0x1000 bytes"},
    {"a match_offset that is no integer", engine_row("server", "signature = \"C3\"\nmatch_offset = '4'"), 6, 16,
     "the match_offset of row server of engine.dll must be an integer, not a string"},
    {"a match_offset beyond the bound",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\nsignature = \"C3\"\nmatch_offset = 0x10000\n",
     5, 16,
     "the match_offset of row run_null_command of server.dll 0x10000 lies farther than 0xffff bytes from the match"},
    {"a step on a row of code",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\nsignature = \"48 8B 05 ?? ?? ?? ??\"\n"
     "rip_relative = { at = 3, next = 7 }\n",
     5, 1, "row run_null_command of server.dll is code: only a data row steps through a RIP-relative operand"},
    {"a step that is no table", engine_row("client_array", "signature = \"48\"\nrip_relative = true"), 6, 16,
     "the rip_relative step of row client_array of engine.dll must be a table { at = ..., next = ... }, not a boolean"},
    {"a step with an unknown key",
     engine_row("client_array", "signature = \"48 8B 05 ?? ?? ?? ??\"\nrip_relative = { at = 3, size = 4, next = 7 }"),
     6, 26, "unknown key \"size\" in the rip_relative step of row client_array of engine.dll"},
    {"a step without its end",
     engine_row("client_array", "signature = \"48 8B 05 ?? ?? ?? ??\"\nrip_relative = { at = 3 }"), 6, 16,
     "needs at and next, each a count of bytes"},
    {"a displacement at the match",
     engine_row("client_array", "signature = \"?? ?? ?? ?? 90\"\nrip_relative = { at = 0, next = 4 }"), 6, 23,
     "a displacement at 0 does not lie after a ModRM byte inside the signature of 5 bytes"},
    {"a displacement past the signature",
     engine_row("client_array", "signature = \"48 8B 05 ?? ?? ??\"\nrip_relative = { at = 3, next = 7 }"), 6, 23,
     "a displacement at 3 does not lie after a ModRM byte inside the signature of 6 bytes"},
    {"an end past the signature",
     engine_row("client_array", "signature = \"48 8B 05 ?? ?? ?? ??\"\nrip_relative = { at = 3, next = 8 }"), 6, 33,
     "the instruction's end 8 must lie 0 to 4 bytes after the displacement, inside the signature"},
    {"an end inside the displacement",
     engine_row("client_array", "signature = \"48 8B 05 ?? ?? ?? ??\"\nrip_relative = { at = 3, next = 6 }"), 6, 33,
     "the instruction's end 6 must lie"},
    {"a ModRM byte of no RIP-relative operand",
     engine_row("client_array", "signature = \"48 8B 45 ?? ?? ?? ?? C3\"\nrip_relative = { at = 3, next = 7 }"), 6, 23,
     "the byte before the displacement, 0x45, is no ModRM of a RIP-relative operand"},
    {"signature and signatures", engine_row("server", "signature = \"C3\"\nsignatures = []"), 6, 1,
     "row server of engine.dll gives signatures and a signature's key; each of its signatures takes its own keys"},
    {"signatures that are no array", engine_row("server", "signatures = \"C3\""), 5, 14,
     "the signatures of row server of engine.dll must be an array of tables { signature = ... }, not a string"},
    {"no signatures", engine_row("server", "signatures = []"), 5, 14,
     "the signatures of row server of engine.dll are 0; a row takes 1 to 8"},
    {"nine signatures",
     engine_row(
         "server",
         "signatures = [" + std::string(8, ' ') +
             R"({signature="C3"},{signature="C3"},{signature="C3"},{signature="C3"},{signature="C3"},{signature="C3"},{signature="C3"},{signature="C3"},{signature="C3"}])"),
     5, 14, "the signatures of row server of engine.dll are 9; a row takes 1 to 8"},
    {"a signature that is no table", engine_row("server", "signatures = [\"C3\"]"), 5, 15,
     "signature 1 of row server of engine.dll must be a table { signature = ... }, not a string"},
    {"an entry without a signature", engine_row("server", "signatures = [{ signature = \"C3\" }, {}]"), 5, 37,
     "signature 2 of row server of engine.dll gives no signature"},
    {"an offset in an entry", engine_row("server", "signatures = [{ signature = \"C3\", offset = 4 }]"), 5, 35,
     "unknown key \"offset\" in signature 1 of row server of engine.dll"},
    {"a target in a row's own table",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\nsignature = \"E8 ?? ?? ?? ??\"\n"
     "target = { at = 1, next = 5 }\n",
     5, 1, "unknown key \"target\" in row run_null_command of server.dll"},
    {"a match_offset and a function",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\n"
     "signatures = [{ signature = \"C3\", match_offset = 4, function = \"containing\" }]\n",
     4, 35,
     "signature 1 of row run_null_command of server.dll gives a match_offset and a function; it takes one of them"},
    {"a function of another kind",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\n"
     "signatures = [{ signature = \"C3\", function = \"enclosing\" }]\n",
     4, 46,
     "the function of signature 1 of row run_null_command of server.dll must be \"containing\", not \"enclosing\""},
    {"the containing function of an object",
     engine_row("server", "signatures = [{ signature = \"C3\", function = \"containing\" }]"), 5, 35,
     "row server of engine.dll is an object: only a code row is the function containing a match"},
    {"a target of an object",
     engine_row("server", "signatures = [{ signature = \"E8 ?? ?? ?? ??\", target = { at = 1, next = 5 } }]"), 5, 47,
     "row server of engine.dll is an object: only a code row is where a call, jmp or lea points"},
    {"a target that no call names",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\n"
     "signatures = [{ signature = \"48 8B 05 ?? ?? ?? ??\", target = { at = 3, next = 7 } }]\n",
     4, 69,
     "the target step of signature 1 of row run_null_command of server.dll: the fixed bytes before the displacement at "
     "3 are no call, jmp or jcc by rel32, nor a lea of a RIP-relative address"},
    {"a string check without its text",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\n"
     "signatures = [{ signature = \"48 8D 15 ?? ?? ?? ??\", string = { at = 3, next = 7 } }]\n",
     4, 62, "the string check of signature 1 of row run_null_command of server.dll needs a text"},
    {"a string check past its operand",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\n"
     "signatures = [{ signature = \"48 8D 15 ?? ?? ??\", string = { at = 3, next = 7, text = \"a\" } }]\n",
     4, 66, "a displacement at 3 does not lie after a ModRM byte inside the signature of 6 bytes"},
    {"an empty text",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\n"
     "signatures = [{ signature = \"48 8D 15 ?? ?? ?? ??\", string = { at = 3, next = 7, text = '' } }]\n",
     4, 89,
     "the text of the string check of signature 1 of row run_null_command of server.dll holds 0 bytes; it holds 1 to "
     "256"},
    {"a text too long",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\n"
     "signatures = [{ signature = \"48 8D 15 ?? ?? ?? ??\", string = { at = 3, next = 7, text = '" +
         std::string(257, 'a') + "' } }]\n",
     4, 89, "holds 257 bytes; it holds 1 to 256"},
    {"a text with a NUL",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\n"
     "signatures = [{ signature = \"48 8D 15 ?? ?? ?? ??\", string = { at = 3, next = 7, text = \"a\\u0000b\" } }]\n",
     4, 89, "holds a NUL, where the string ends"},
    {"a text past ASCII, unescaped",
     "[[module]]\nname = \"server.dll\"\n[module.rows.run_null_command]\n"
     "signatures = [{ signature = \"48 8D 15 ?? ?? ?? ??\", string = { at = 3, next = 7, text = \"a\u00e9\" } }]\n",
     4, 91, "a character past ASCII is written as an escape, \\uXXXX"},
    {"an offset in a section for every build",
     "[[module]]\nname = \"server.dll\"\n[module.rows]\nrun_null_command = { offset = 0x10 }\n", 4, 31,
     "the server.dll section without an image_size is for every build: it gives signatures, not offsets"},
    {"layout in a section for every build", "[[module]]\nname = \"server.dll\"\nlayout.player.team = 4\n", 3, 1,
     "it gives signatures, not layout values"},
    {"a second section for every build",
     "[[module]]\nname = \"server.dll\"\n[[module]]\nname = \"engine.dll\"\n[[module]]\nname = \"server.dll\"\n", 5, 1,
     "a second server.dll section for every build; the first is at line 1"},
};

// Parsing ends with one error even if more could be found, so each entry has to be arranged such
// that the fault under test is the one reported.
TEST(ParseGameData, EachBadFileGivesOneErrorThatPointsAtItsFault) {
  std::vector<BadFile> all(std::begin(bad_files), std::end(bad_files));
  all.insert(all.end(), std::begin(bad_signatures), std::end(bad_signatures));
  for (const BadFile& bad : all) {
    const auto data = parse(bad.text);
    // A file that parses has no error to look at, so the test stops here; the checks below only
    // record a failure and let the remaining files run.
    ASSERT_FALSE(data) << bad.what;
    const auto& error = data.error();
    EXPECT_EQ(error.file, "corvane.local.toml") << bad.what;
    EXPECT_EQ(error.line, bad.line) << bad.what << ": " << error.message;
    EXPECT_EQ(error.column, bad.column) << bad.what << ": " << error.message;
    EXPECT_NE(error.message.find(bad.message), std::string::npos) << bad.what << ": " << error.message;
    // The missing flag is for a path that does not exist and must stay clear for content that is
    // wrong.
    EXPECT_FALSE(error.missing) << bad.what;
  }
}

// The input is one long comment, so if it were parsed the error would be the one for a file
// without sections. Getting the size message instead shows that the check comes first.
TEST(ParseGameData, RefusesAFileBeyondTheBoundUnparsed) {
  const auto data = parse(std::string(corvane::gamedata::max_file_size + 1, '#'));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().line, 0u);
  EXPECT_EQ(data.error().text(), "corvane.local.toml: is larger than 1048576 bytes; the file is ignored");
}

// Keys from the file are quoted in messages, so control characters in them must not reach the log
// raw and long ones must be cut.
TEST(ParseGameData, TextFromTheFileCannotBreakOrFloodTheRecord) {
  // The TOML escapes decode to a real escape character and a real line break inside the key. The
  // second unknown key, of 500 characters, must not show up in the error, which covers only the
  // first.
  const auto data = parse(std::string(section_head) + "[module.rows]\n\"a\\u001b[2J\\nforged\" = 1\n\"" +
                          std::string(500, 'x') + "\" = 2\n");
  ASSERT_FALSE(data);
  const std::string text = data.error().text();
  // The decoded characters come back as \\x1b and \\x0a in plain text, so the message remains a
  // single line.
  EXPECT_EQ(text, "corvane.local.toml:5:1: unknown row \"a\\x1b[2J\\x0aforged\" of server.dll; the file is ignored");

  const auto long_name = parse(std::string(section_head) + "[module.rows]\n\"" + std::string(500, 'x') + "\" = 2\n");
  ASSERT_FALSE(long_name);
  // A quoted name is cut after 64 characters and marked with three dots.
  EXPECT_EQ(long_name.error().message, "unknown row \"" + std::string(64, 'x') + "...\" of server.dll");
}

// Here the control characters stand raw in the text, in a string, at the start of a key and at the
// end of one, so the refusal comes from the TOML parser and its message may repeat them.
TEST(ParseGameData, TheParsersOwnMessagesAreEscapedToo) {
  for (const std::string& text : {std::string("a = \"\x01\"\n"), std::string("\x1b[31m = 1\n"), std::string("a\x7f")}) {
    const auto data = parse(text);
    ASSERT_FALSE(data);
    // The lower bound leaves out bytes from 0x80 up, which are negative where char is signed and
    // belong to UTF-8 text. A line break counts as a control character here too.
    for (const char c : data.error().text()) EXPECT_FALSE(c >= 0 && c < 0x20) << data.error().text();
  }
}

// Copies char by char, which is right for ASCII alone; it is used on the digits of a number.
std::u8string to_u8(const std::string& ascii) { return std::u8string(ascii.begin(), ascii.end()); }

// Gives each test an empty folder on disk and removes it afterwards, so that load_game_data meets
// real files, folders and absent paths.
class LoadGameData : public testing::Test {
 protected:
  // The folder's name has a non-ASCII letter in it, so the loader and path_bytes are tried on such
  // a path in every test of the fixture.
  void SetUp() override {
    // A folder of this process's own: the tests run in parallel, and other
    // trees' runs share the temporary folder.
    folder_ = std::filesystem::temp_directory_path() /
              (std::u8string(u8"corvane-gamedata-m\u00f6d-") + to_u8(std::to_string(std::random_device{}())));
    // Clears what an earlier run may have left under the same random number; the tests rely on
    // starting without a corvane.local.toml.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  // Runs after a failed ASSERT in the test body as well, so the folder does not stay behind.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // Creates the file or replaces one of the same name. Binary mode keeps the bytes as given,
  // without line-end conversion, so sizes and columns match the literal.
  std::filesystem::path write(std::string_view name, std::string_view text) {
    const std::filesystem::path path = folder_ / name;
    // The stream is a temporary that closes at the end of this statement, so the content is
    // flushed before the path is handed to the loader.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path folder_;
};

TEST_F(LoadGameData, ReadsTheFileAndNamesItByItsPath) {
  const auto path = write("corvane.local.toml", two_modules);
  const auto data = corvane::gamedata::load_game_data(path, schema);
  ASSERT_TRUE(data) << data.error().text();
  // The loader passes the full path on as the file's name, unlike the bare name used by the parse
  // helper.
  EXPECT_EQ(data->file, platform::path_bytes(path));
  EXPECT_NE(data->section_for("server.dll", {0x6b7000, 0x6c000000}), nullptr);
}

TEST_F(LoadGameData, AMissingFileIsToldApartFromABadOne) {
  // Has to come before the write below, which creates a file at this very path.
  const auto missing = corvane::gamedata::load_game_data(folder_ / "corvane.local.toml", schema);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().missing);

  const auto bad = corvane::gamedata::load_game_data(write("corvane.local.toml", "[[module]]\nname = 1\n"), schema);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().missing);
  EXPECT_EQ(bad.error().text(), platform::path_bytes(folder_ / "corvane.local.toml") +
                                    ":2:8: the module's name must be a string, not an integer; the file is ignored");
}

TEST_F(LoadGameData, RefusesWhatItCannotReadOrWillNotRead) {
  std::filesystem::create_directory(folder_ / "a folder");
  // The three cases are refused at different stages: the folder by its file type before it is
  // opened, the other two by the parser. Of the huge file only max_file_size + 1 bytes are read,
  // which is enough to be over the bound, and the empty one yields no bytes at all.
  const struct {
    std::filesystem::path path;
    std::string_view message;
  } cases[] = {
      {folder_ / "a folder", "is not a regular file"},
      {write("huge.toml", std::string(corvane::gamedata::max_file_size + 4096, '#')), "is larger than 1048576 bytes"},
      {write("empty.toml", ""), "the file is empty"},
  };
  for (const auto& c : cases) {
    const auto data = corvane::gamedata::load_game_data(c.path, schema);
    ASSERT_FALSE(data) << c.message;
    // Compares the whole message, where the tables of bad files look for a part of it. The remark
    // that the file is ignored is missing here because text() adds it, not message.
    EXPECT_EQ(data.error().message, c.message);
    EXPECT_FALSE(data.error().missing) << c.message;
  }
}

// The README's example is a file the parser reads, and its error is the one
// the README shows.
TEST(ReadmeExample, ParsesAndGivesTheErrorShown) {
  std::ifstream file(CORVANE_README, std::ios::binary);
  const std::string readme{std::istreambuf_iterator<char>(file), {}};
  const std::size_t section = readme.find("\n## Game data\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t begin = readme.find("```toml\n", section) + 8;
  const std::string example = readme.substr(begin, readme.find("```\n", begin) - begin);

  const auto data = parse(example);
  ASSERT_TRUE(data) << data.error().text();
  ASSERT_EQ(data->sections.size(), 2u);
  EXPECT_EQ(layout_of(data->section_for("engine.dll", {0x13f57000, 0x6c1e0f38}), "client.name"), 0x18u);

  std::string moved = example;
  moved.replace(moved.find("0x5a9fe0"), 8, "0x7000000");
  const auto refused = parse(moved);
  ASSERT_FALSE(refused);
  const std::string shown = refused.error().text().substr(std::string_view("corvane.local.toml").size());
  EXPECT_NE(readme.find("\\corvane.local.toml" + shown + "\n"), std::string::npos) << shown;
}

TEST(ReadmeExample, TheSignaturesExampleParses) {
  std::ifstream file(CORVANE_README, std::ios::binary);
  const std::string readme{std::istreambuf_iterator<char>(file), {}};
  const std::size_t section = readme.find("\n### Signatures\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t begin = readme.find("```toml\n", section) + 8;
  const auto data = parse(readme.substr(begin, readme.find("```\n", begin) - begin));
  ASSERT_TRUE(data) << data.error().text();
  const auto* any = data->any_build_section("engine.dll");
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(signature_of(any, "create_fake_client")->match_offset, -16);
  EXPECT_EQ(signature_of(any, "client_array")->rip, (corvane::gamedata::RipStep{3, 7}));
}

TEST(GameDataPaths, TheOperatorsFileComesFirstAndBothLieBesideThePlugin) {
  // Built with the path operator, so the test holds with either kind of directory separator; no
  // file has to exist, since only the paths are computed.
  const std::filesystem::path plugin = std::filesystem::path("game") / "plugins" / "corvane.dll";
  const auto paths = corvane::gamedata::game_data_paths(plugin);
  EXPECT_EQ(paths[0], plugin.parent_path() / "corvane.local.toml");
  EXPECT_EQ(paths[1], plugin.parent_path() / "corvane.gamedata.toml");
}

// What the writer writes, the reader reads back as it was: every form a row
// and a value takes, a negative match_offset and several signatures of every
// key among them, in a section for a build and in one for every build.
TEST(SectionText, ReadsBackAsWritten) {
  using corvane::gamedata::RipStep;
  using corvane::gamedata::RowSignature;
  const auto one = [](std::string_view text) {
    return RowSignature{*signature::parse_signature(text), 0, {}, {}, {}, false, 0, 0};
  };
  const auto signature = [&](std::string_view text, std::int32_t match_offset, std::optional<RipStep> rip) {
    RowSignature found = one(text);
    found.match_offset = match_offset;
    found.rip = rip;
    return corvane::gamedata::RowValue{corvane::gamedata::RowSignatures{found}};
  };
  RowSignature reference = one("E8 ?? ?? ?? ?? 48 8B D8");
  reference.target = RipStep{1, 5};
  RowSignature string = one("48 8D 15 ?? ?? ?? ?? 48 8B CB");
  string.string = corvane::gamedata::StringCheck{{3, 7}, "a \"quoted\" \\ tab\t \xc3\xa9 \xf0\x9f\x99\x82"};
  string.containing = true;
  RowSignature alone = one("48 8D 05 ?? ?? ?? ?? C3");
  alone.string = corvane::gamedata::StringCheck{{3, 7}, "x"};

  corvane::gamedata::Section build{&schema[0], BuildIdentity{0x13f57000, 0x00c1e0f3}, {}, {}};
  build.rows.resize(schema[0].rows.size());
  build.layout.resize(schema[0].layout.size());
  build.rows[0] = corvane::gamedata::RowValue{0x12a53d50u};
  build.rows[2] = signature("48 89 5C 24 ?? 57", -16, std::nullopt);
  build.rows[3] = signature("48 8D 0D ?? ?? ?? ?? E8", 0, RipStep{3, 7});
  build.rows[4] = corvane::gamedata::RowValue{corvane::gamedata::RowSignatures{one("40 53"), reference, string}};
  build.layout[0] = 0x2d730;
  build.layout[2] = 0x18;
  corvane::gamedata::Section any{&schema[1], std::nullopt, {}, {}};
  any.rows.resize(schema[1].rows.size());
  any.layout.resize(schema[1].layout.size());
  any.rows[3] = signature("66 90 55 48 89 E5", 0x20, std::nullopt);
  any.rows[1] = corvane::gamedata::RowValue{corvane::gamedata::RowSignatures{alone}};

  const std::string text = corvane::gamedata::section_text(build) + "\n" + corvane::gamedata::section_text(any);
  EXPECT_NE(text.find("match_offset = -16\n"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << "line feeds only";
  const auto read = parse(text);
  ASSERT_TRUE(read) << read.error().text() << "\n" << text;
  ASSERT_EQ(read->sections.size(), 2u);
  for (std::size_t s = 0; s < 2; ++s) {
    const corvane::gamedata::Section& written = s == 0 ? build : any;
    const corvane::gamedata::Section& back = read->sections[s];
    EXPECT_EQ(back.module, written.module);
    EXPECT_EQ(back.identity, written.identity);
    EXPECT_EQ(back.layout, written.layout);
    for (std::size_t i = 0; i < written.rows.size(); ++i) {
      const auto* offset = written.offset(i);
      EXPECT_EQ(back.offset(i) == nullptr, offset == nullptr) << i;
      if (offset != nullptr && back.offset(i) != nullptr) {
        EXPECT_EQ(*back.offset(i), *offset) << i;
      }
      const auto* found = written.signatures(i);
      ASSERT_EQ(back.signatures(i) == nullptr, found == nullptr) << i;
      if (found == nullptr) continue;
      ASSERT_EQ(back.signatures(i)->size(), found->size()) << i;
      for (std::size_t j = 0; j < found->size(); ++j) {
        const RowSignature& was = (*found)[j];
        const RowSignature& is = (*back.signatures(i))[j];
        EXPECT_EQ(signature::format_signature(is.pattern), signature::format_signature(was.pattern));
        EXPECT_EQ(is.match_offset, was.match_offset);
        EXPECT_EQ(is.rip, was.rip);
        EXPECT_EQ(is.target, was.target);
        EXPECT_EQ(is.string, was.string);
        EXPECT_EQ(is.containing, was.containing);
        const bool listed = found->size() > 1 || was.target || was.string || was.containing;
        EXPECT_EQ(is.column, listed ? 17u : 13u)
            << "the signature's text at column 13, or 17 in an array's entry, where a record points";
      }
    }
  }
}

TEST(IdentityText, ShowsTheImageSizeAndTheTimeStampWithAllItsDigits) {
  EXPECT_EQ(corvane::gamedata::identity_text({0x13f24000, 0x00ab12cd}), "image size 0x13f24000, time stamp 0x00ab12cd");
  EXPECT_EQ(corvane::gamedata::identity_text({0x684000, std::nullopt}), "image size 0x684000, no time stamp");
}

}  // namespace
