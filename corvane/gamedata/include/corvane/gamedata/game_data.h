#pragma once

// Game data: offsets and layout values for builds of the game that the
// compiled-in table was not written for, read from TOML files beside the
// plugin. A file is outside input: it is checked whole, and any fault makes
// it one error and no data at all, never part of it.
//
// The parser knows nothing of the offset table: the caller states, as data,
// which modules a file may name and which rows and layout values each has.
// It throws nothing but std::bad_alloc.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "signature/pattern.h"

namespace corvane::gamedata {

// The operator's file is looked at before the shipped one, and a new plugin
// version replaces only the shipped one.
inline constexpr std::string_view operator_file_name = "corvane.local.toml";
inline constexpr std::string_view shipped_file_name = "corvane.gamedata.toml";

// The game-data files beside the plugin module at `plugin_path`, in the
// order their sections take precedence: the operator's, then the shipped.
std::array<std::filesystem::path, 2> game_data_paths(const std::filesystem::path& plugin_path);

// A larger file is refused unread.
inline constexpr std::size_t max_file_size = std::size_t{1} << 20;

// What a file may state about one module.
struct ModuleSchema {
  std::string_view name;                     // as the records name it ("server.dll"), in every build
  std::span<const std::string_view> rows;    // its rows of the offset table
  std::span<const std::string_view> layout;  // the layout values it may state ("client_stride", "client.name")
  // Those of `rows` that name an object rather than code: only their
  // signatures may step through a RIP-relative operand.
  std::span<const std::string_view> data_rows = {};
};
using Schema = std::span<const ModuleSchema>;

// A module build as the guard reads it from the loaded image.
struct BuildIdentity {
  std::uint64_t image_size;
  std::optional<std::uint32_t> time_stamp;  // none for a format without one (ELF)

  bool operator==(const BuildIdentity&) const = default;
};

// "image size 0x13f56000, time stamp 0x6b2dfaa4", or "image size 0x6b7000,
// no time stamp": after the module's name, the build as records name it.
std::string identity_text(const BuildIdentity& identity);

// The farthest a row may lie from its signature's match, either way.
inline constexpr std::int32_t max_match_offset = 0xffff;

// The step from a match to where a RIP-relative operand or a rel32 branch
// points: the 4-byte displacement lies at `at` from the match (after the
// operand's ModRM byte, mod 00, r/m 101, or the branch's opcode), and the
// instruction ends at `next`; it points at match + next + displacement.
struct RipStep {
  std::uint16_t at;
  std::uint16_t next;

  bool operator==(const RipStep&) const = default;
};

// The most bytes the text of a string check holds.
inline constexpr std::size_t max_string_text = 256;

// The module's bytes from an offset that can be read, at most `size` of
// them.
using ReadBytes = std::function<std::span<const std::uint8_t>(std::uint64_t offset, std::uint64_t size)>;

// A match counts only where the RIP-relative operand of `operand` points at
// `text` (UTF-8, no NUL) followed by a NUL: a function that loads a string
// found once in the module is found through text a rebuild keeps.
struct StringCheck {
  RipStep operand;
  std::string text;

  bool operator==(const StringCheck&) const = default;
};

// Why a match gives no row.
struct LocateFault {
  enum class Kind {
    NotRipRelative,    // the operand the step goes through addresses no RIP-relative memory
    OutsideImage,      // the row would lie at `address`, before or past the image
    NotFunctionStart,  // the target lies at `address`, where no listed function starts
    InNoFunction,      // the match lies in no listed function to take the start of
  };
  Kind kind;
  std::int64_t address = 0;
};

// How a row is found in code the file does not give its offset for: where
// `pattern` matches once (and, with a string check, its operand points at
// the text), the row lies `match_offset` further; or, for a data row, where
// the operand at `rip` references; or, for a code row, where the branch or
// lea at `target` points, which must start a listed function; or, with
// `containing`, at the start of the listed function that holds the match.
struct RowSignature {
  signature::Signature pattern;
  std::int32_t match_offset = 0;
  std::optional<RipStep> rip;
  std::optional<RipStep> target;
  std::optional<StringCheck> string;
  bool containing = false;
  // Where the signature's text stands in its file, for the records.
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // The row's offset for a match at offset `match` of an image of
  // `image_size` bytes, before the listed functions are asked (a target's
  // start, a containing function: the resolver's part); for `containing`,
  // the match itself. `matched` holds the bytes matched, at least
  // pattern.size() of them.
  common::Expected<std::uint64_t, LocateFault> locate(std::span<const std::uint8_t> matched, std::uint64_t match,
                                                      std::uint64_t image_size) const;
  // Whether the string check, if any, holds for a match at offset `match`.
  bool string_holds(std::span<const std::uint8_t> matched, std::uint64_t match, const ReadBytes& read) const;
};

// A row's signatures, 1 to max_row_signatures: `signature` alone, or each
// entry of a `signatures` array, in the file's order.
inline constexpr std::size_t max_row_signatures = 8;
using RowSignatures = std::vector<RowSignature>;

// A row as a section states it: its offset, or how to find it.
using RowValue = std::variant<std::uint32_t, RowSignatures>;

// What one section states for one build of one module, or, without an
// identity, the signatures for every build of it.
struct Section {
  const ModuleSchema* module;                        // into the schema the file was parsed with
  std::optional<BuildIdentity> identity;             // none: any build, for which only signatures serve
  std::vector<std::optional<RowValue>> rows;         // in the order of module->rows
  std::vector<std::optional<std::uint32_t>> layout;  // in the order of module->layout

  // The row's offset, or null where the section gives none for it.
  const std::uint32_t* offset(std::size_t row) const;
  // The row's signatures, or null where the section gives none for it.
  const RowSignatures* signatures(std::size_t row) const;
};

// The sections of one file; at most one per module and identity, and one
// per module without. Refers into
// the schema it was parsed with, which must outlive it.
struct GameData {
  std::string file;
  std::vector<Section> sections;

  const Section* section_for(std::string_view module, const BuildIdentity& identity) const;
  // The section without an identity, for every build of `module`.
  const Section* any_build_section(std::string_view module) const;
};

// Why a file is ignored, for one log record.
struct GameDataError {
  std::string file;
  std::uint32_t line = 0;  // from 1; 0, with column 0, for a fault of the whole file (unreadable, too large)
  std::uint32_t column = 0;
  std::string message;   // one line of valid UTF-8: text from the file is escaped and cut short
  bool missing = false;  // no file at all: for the operator's file the ordinary case, worth no record

  // "FILE:LINE:COLUMN: MESSAGE; the file is ignored"
  std::string text() const;
};

// Reads and parses the file at `path`, naming it by its full path.
common::Expected<GameData, GameDataError> load_game_data(const std::filesystem::path& path, Schema schema);

// Parses `text`, the contents of the file named `file_name`.
common::Expected<GameData, GameDataError> parse_game_data(std::string_view text, std::string_view file_name,
                                                          Schema schema);

// The one writer of the format, whose text the parser reads back as the
// section: "[[module]]", its name and identity, then, each after an empty
// line, its offsets under [module.rows], each row's signature as a table of
// its own ([module.rows.NAME], its text on the line after the header, at
// column 13; several, or one with a target, string check or containing
// function, as a `signatures` array, one entry a line, each text at column
// 17) and its layout values under [module.layout]. Offsets and layout values
// are written in hex; a match_offset in decimal, since TOML writes no
// negative number in hex. `identity_keys`, when given, stands in the
// identity's place: a template's placeholder for a build not yet linked.
std::string section_text(const Section& section, std::string_view identity_keys = {});

}  // namespace corvane::gamedata
