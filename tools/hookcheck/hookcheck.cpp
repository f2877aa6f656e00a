#include "hookcheck.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binfile/binary_image.h"
#include "common/listed_function.h"
#include "common/memory_access.h"
#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/checker.h"
#include "corvane/offsets/modules.h"
#include "corvane/resolve/resolved_module.h"
#include "corvane/resolve/schema.h"
#include "corvane/resolve/verdict.h"
#include "function_signatures.h"
#include "hooking/decoder.h"
#include "hooking/error.h"
#include "hooking/trampoline.h"
#include "signature_maker.h"

namespace hookcheck {
namespace {

// Bad arguments have a status of their own; an unreadable file and a refused row share 1, so where
// one run meets both, it does not matter which is stored last.
constexpr int usage_error = 2;
constexpr int file_error = 1;
constexpr int entry_refused = 1;
// Bounds how far a single function is decoded for its lengths; it has no part in the planning of
// the hook.
constexpr std::size_t largest_min_bytes = 4096;

constexpr std::string_view help_message =
    "usage: hookcheck [--summary] [--min-bytes N] [--rva HEX]... FILE...\n"
    "       hookcheck --game DIR [--gamedata FILE]...\n"
    "       hookcheck --make-gamedata DIR [--gamedata FILE]...\n"
    "       hookcheck --make-signatures FILE [--function NAME|0xRVA]...\n"
    "       hookcheck --find-signatures FILE SIGNATURES.toml\n"
    "\n"
    "Decodes the first instructions of functions in FILE, a PE32+ or ELF64\n"
    "x86-64 module, and tells whether an inline hook can be placed on each.\n"
    "\n"
    "  --summary      one line per FILE with the counts of the verdicts\n"
    "                 instead of one line per function; several FILEs may be\n"
    "                 given with it, one without it\n"
    "  --min-bytes N  decode until at least N bytes are covered (default 5,\n"
    "                 the size of the hook's jump)\n"
    "  --rva HEX      inspect the function at this address (0x optional);\n"
    "                 may be repeated. Without it, every function the file\n"
    "                 lists: the exception directory (.pdata) of a PE, the\n"
    "                 function symbols of an ELF.\n"
    "  --game DIR     check every offset the plugin uses against the module\n"
    "                 files of the game directory DIR (DIR/bin/x64_retail/\n"
    "                 engine.dll, and DIR/server.dll or DIR/libserver.dll,\n"
    "                 whichever it holds), loading nothing\n"
    "  --gamedata FILE\n"
    "                 with --game or --make-gamedata, take the rows and\n"
    "                 layout values that the game-data file FILE gives for\n"
    "                 the directory's build first, as the plugin does; may\n"
    "                 be repeated, the first file's sections first (the\n"
    "                 operator's file before the shipped one)\n"
    "  --make-gamedata DIR\n"
    "                 write to standard output a game-data file of\n"
    "                 signatures, made from the game directory DIR, whose\n"
    "                 offsets (with --gamedata, as resolved with FILE) must\n"
    "                 all fit as --game checks them\n"
    "  --make-signatures FILE\n"
    "                 write to standard output, as TOML, signatures for\n"
    "                 functions of FILE: one [[signature]] table each, with\n"
    "                 its name and the signatures array a game-data row takes\n"
    "  --function NAME|0xRVA\n"
    "                 with --make-signatures, the function an export names\n"
    "                 (a jmp thunk followed) or the listed function starting\n"
    "                 at RVA; may be repeated. Without it, every export that\n"
    "                 names a listed function start.\n"
    "  --find-signatures FILE SIGNATURES.toml\n"
    "                 search FILE for the signatures of SIGNATURES.toml, as\n"
    "                 --make-signatures writes them, as the plugin searches a\n"
    "                 row's: all in one pass, a name taken where those that\n"
    "                 match once agree and none matches more than once\n"
    "  --help         show this text\n"
    "\n"
    "One line per function:\n"
    "  <rva> <verdict> <lengths> <patch>\n"
    "    rva      0x-prefixed lowercase hex, relative to the image base (for\n"
    "             an ELF file, the symbol value)\n"
    "    verdict  ok, or refused:KIND with KIND one of unreadable_target (no\n"
    "             code at that address), unsupported_instruction (bytes that\n"
    "             do not decode, or code that ends inside an instruction),\n"
    "             function_too_short (ret or jmp before the jump fits, with\n"
    "             code after it and no padding above to hot-patch),\n"
    "             unsupported_branch (loop, jrcxz or xbegin\n"
    "             leaving the copied bytes, or a branch into the middle of an\n"
    "             instruction or into padding that the jump overwrites)\n"
    "    lengths  comma-separated lengths of the instructions decoded from\n"
    "             the start until N bytes are covered or decoding fails; '-'\n"
    "             when not even the first decodes\n"
    "    patch    where the hook's jump goes: jump (E9 over the first five\n"
    "             bytes), hot_patch (E9 in the CC/90 padding directly above a\n"
    "             function too short for it, EB over its first instruction),\n"
    "             or '-' when refused\n"
    "\n"
    "\n"
    "With --summary, one line per file:\n"
    "  <file> inspected=N ok=N hot_patch=N unreadable_target=N\n"
    "         unsupported_instruction=N function_too_short=N unsupported_branch=N\n"
    "    (on one line) the functions inspected, those a hook fits (hot_patch\n"
    "    of them through the padding above), and those refused by kind\n"
    "\n"
    "With --game, one line per module with its image size and time stamp,\n"
    "then one line per offset:\n"
    "  <module> <name> <offset> <kind> <provenance>: [<search>; ]<image>; <memory>; <listing>[; hook: <verdict>]; "
    "<outcome>\n"
    "  <module> <name> - <kind> by signature from <source>: refused: <search>\n"
    "    provenance\n"
    "             from the compiled-in table, from FILE (the game-data file\n"
    "             states the offset), or by signature from FILE (the row was\n"
    "             looked for by a signature of the file)\n"
    "    search   for a row looked for by signature: found by its signature at\n"
    "             FILE:LINE:COLUMN (once), or why it gives no offset: not found,\n"
    "             found N times (at its addresses), or the operand or offset\n"
    "             it steps to is not there\n"
    "    image    inside the image, or outside the image of N bytes\n"
    "    memory   the access of every section the row spans: executable,\n"
    "             writable, read-only or zero-filled memory, or no section\n"
    "    listing  a listed start, inside the listed function B..E (with the\n"
    "             function's start for a fragment of it), or unlisted\n"
    "    hook     for a hook target, the verdict, lengths and patch as above,\n"
    "             unless the file holds no code there\n"
    "    outcome  fits, or refused: the reason the plugin would give, or that\n"
    "             the file holds no code there (zeros where a function is)\n"
    "\n"
    "With --gamedata, after a module's rows, one line per layout value the\n"
    "file states for its build:\n"
    "  <module> layout <name> <value> from <source>: <outcome>\n"
    "    outcome  fits, or refused: runs past the <object> of N bytes\n"
    "\n"
    "With --make-gamedata, one section for every build of each module, after\n"
    "a comment naming the build it was made from, with one signature per row:\n"
    "  code    from the row on\n"
    "  data    from an instruction of a listed function that references the\n"
    "          object RIP-relative (rip_relative = { at, next }), the first\n"
    "          that gives a unique signature\n"
    "  Whole instructions, at least 12 bytes (shorter ones match by chance\n"
    "  in the next build) unless the function ends sooner, grown one\n"
    "  instruction at a time until the signature, wildcards and all, matches\n"
    "  once in the module's executable sections; at most 64 bytes and never\n"
    "  past the function's end (an unlisted function's first ret or jmp).\n"
    "  Wildcards (?\?) stand for rel32 branch and call displacements,\n"
    "  RIP-relative displacements and a PE's relocated bytes; rel8 branches\n"
    "  stay, as a relink leaves them. A row without a unique signature is\n"
    "  named on stderr, and then nothing is written.\n"
    "\n"
    "With --make-signatures, up to three signatures a function, each from\n"
    "another place: its start (or, where that is not unique, a window\n"
    "reaching past its end or starting before it, match_offset), an\n"
    "instruction that loads a string it references (string = { at, next,\n"
    "text }), a call, jump or lea elsewhere whose target it is (target =\n"
    "{ at, next }) and windows inside it (function = \"containing\"). Each is\n"
    "grown one whole instruction at a time, wildcards as above, until no\n"
    "other place in the module's code matches it even with one fixed byte\n"
    "changed; at most 64 bytes, or 256 for a function that got none within\n"
    "64. A function that gets none is named on stderr.\n"
    "\n"
    "With --find-signatures, one line per name, then a summary line:\n"
    "  <name> found once at <rva>\n"
    "  <name> not found\n"
    "  <name> found N times\n"
    "  <name> refused: <why>   (two signatures disagree, or the one match of\n"
    "                          one names no listed function)\n"
    "  N names: N found once, N not found, N found more than once, N refused\n"
    "\n"
    "Exit status: 0 when every file was read (even if hooks are refused),\n"
    "1 when one cannot be read or is malformed, 2 on bad arguments. With\n"
    "--game: 0 when every offset resolves and fits, 1 when one does not, a\n"
    "module cannot be read or the game-data file is refused. With\n"
    "--make-gamedata: 0 when every row has a signature; 1 when one has none,\n"
    "a row does not fit or a module cannot be read (then nothing is\n"
    "written). With --make-signatures: 0 when every function got signatures,\n"
    "1 when one got none, is not found or the file cannot be read. With\n"
    "--find-signatures: 0 only when every name is found once; 1 otherwise,\n"
    "or when a file cannot be read or SIGNATURES.toml is refused.\n";

// The kinds that a plan, or the lack of code, can give, in the summary's order.
constexpr std::array summary_kinds{
    hooking::HookError::Kind::UnreadableTarget,
    hooking::HookError::Kind::UnsupportedInstruction,
    hooking::HookError::Kind::FunctionTooShort,
    hooking::HookError::Kind::UnsupportedBranch,
};

struct Options {
  std::size_t min_bytes = hooking::patch_size;
  std::vector<std::uint64_t> rvas;
  std::vector<std::string> files;
  std::optional<std::string> game_dir;
  std::vector<std::string> game_data_files;  // in the order their sections take precedence
  std::optional<std::string> make_game_data_dir;
  std::optional<std::string> make_signatures_file;
  std::vector<std::string> functions;                                  // export names or RVAs, as given
  std::optional<std::pair<std::string, std::string>> find_signatures;  // the module file, the signatures file
  bool summary = false;
  bool help = false;
};

// The whole text must be the number: "12x" is refused because the parse stops before its end, and
// so are an empty text and a value too large for T. With an unsigned T a leading minus does not
// parse either.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The prefix is taken off here because from_chars does not accept one in base 16. "0x1A40" and
// "1a40" both give 0x1a40, while "0x" alone leaves an empty text and is refused.
std::optional<std::uint64_t> parse_rva(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  return parse_number<std::uint64_t>(text, 16);
}

// Reads the arguments into `options`; the fault, when one is wrong.
std::optional<std::string> read_arguments(std::span<const std::string> arguments, Options& options) {
  const auto fault = [](std::string message) { return std::optional<std::string>(std::move(message)); };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      return std::nullopt;
    }
    if (argument == "--game" || argument == "--gamedata" || argument == "--make-gamedata") {
      if (i + 1 == arguments.size()) return fault(argument + " needs a value");
      if (argument == "--gamedata") {
        options.game_data_files.push_back(arguments[++i]);
      } else {
        (argument == "--game" ? options.game_dir : options.make_game_data_dir) = arguments[++i];
      }
      continue;
    }
    if (argument == "--find-signatures") {
      if (i + 2 >= arguments.size()) return fault("--find-signatures needs a FILE and a SIGNATURES.toml");
      options.find_signatures = {arguments[i + 1], arguments[i + 2]};
      i += 2;
      continue;
    }
    if (argument == "--make-signatures" || argument == "--function") {
      if (i + 1 == arguments.size()) return fault(argument + " needs a value");
      if (argument == "--function") {
        options.functions.push_back(arguments[++i]);
      } else {
        options.make_signatures_file = arguments[++i];
      }
      continue;
    }
    if (argument == "--min-bytes" || argument == "--rva") {
      if (i + 1 == arguments.size()) return fault(argument + " needs a value");
      const std::string& value = arguments[++i];
      if (argument == "--min-bytes") {
        const auto min_bytes = parse_number<std::size_t>(value, 10);
        if (!min_bytes || *min_bytes == 0 || *min_bytes > largest_min_bytes) {
          return fault("--min-bytes takes a number from 1 to " + std::to_string(largest_min_bytes) + ", not '" + value +
                       "'");
        }
        options.min_bytes = *min_bytes;
      } else {
        const auto rva = parse_rva(value);
        if (!rva) return fault("--rva takes a hexadecimal address, not '" + value + "'");
        options.rvas.push_back(*rva);
      }
    } else if (argument == "--summary") {
      options.summary = true;
    } else if (argument.starts_with("-") && argument.size() > 1) {
      return fault("unknown option " + argument);
    } else {
      options.files.push_back(argument);
    }
  }
  return std::nullopt;
}

// The fault of options that do not go together.
std::optional<std::string> combination_fault(const Options& options) {
  const bool listing = !options.files.empty() || !options.rvas.empty() || options.summary;
  const bool game = options.game_dir || options.make_game_data_dir || !options.game_data_files.empty();
  if (options.make_signatures_file) {
    if (game || listing) return "--make-signatures takes no option but --function and no other FILE";
    return std::nullopt;
  }
  if (!options.functions.empty()) return "--function needs --make-signatures";
  if (options.find_signatures) {
    if (game || listing) return "--find-signatures takes no other option and no other FILE";
    return std::nullopt;
  }
  if (options.make_game_data_dir) {
    if (options.game_dir || listing) return "--make-gamedata takes no option but --gamedata and no FILE";
    return std::nullopt;
  }
  if (options.game_dir) {
    if (listing) return "--game takes no FILE, --rva or --summary";
    return std::nullopt;
  }
  if (!options.game_data_files.empty()) return "--gamedata needs --game or --make-gamedata";
  if (options.files.empty()) return "no FILE given";
  if (options.files.size() > 1 && !options.summary) return "one FILE only without --summary";
  return std::nullopt;
}

// Nothing, with the message written, when the arguments are wrong.
std::optional<Options> parse_options(std::span<const std::string> arguments, std::ostream& err) {
  Options options;
  std::optional<std::string> fault = read_arguments(arguments, options);
  if (!fault && !options.help) fault = combination_fault(options);
  if (fault) {
    err << "hookcheck: " << *fault << "\n" << help_message.substr(0, help_message.find('\n') + 1);
    return std::nullopt;
  }
  return options;
}

// Sixteen digits hold any 64-bit value, so the conversion cannot run out of room. Zero gives
// "0x0"; there are no leading zeros.
std::string hex(std::uint64_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return "0x" + std::string(digits, end);
}

// The result for one function. An empty refused means that a hook fits, and hot_patch can be true
// only then. The verdict is kept apart from the line because --game puts it into a line of its
// own, without the address.
struct Inspection {
  std::string verdict;  // verdict, lengths and patch
  std::string line;
  std::optional<hooking::HookError::Kind> refused;
  bool hot_patch = false;
};

// Works in two separate passes: the loop decodes instructions only to show their lengths, and the
// planner then decides the verdict. The planner is not given min_bytes, so a larger value
// lengthens the list but does not change whether the hook fits. The RVA serves as the address of
// the code, as nothing is loaded.
Inspection inspect(const binfile::BinaryImage& image, std::uint64_t rva, std::size_t min_bytes) {
  const std::span<const std::uint8_t> code = image.code_at(rva);
  const auto address = static_cast<std::uintptr_t>(rva);

  std::string lengths;
  // Whole instructions are counted, so the last may pass the limit: with lengths 1, 3 and 5 and a
  // limit of 5, covered goes 1, 4, 9 and the text is "1,3,5". Bytes that do not decode end the
  // list early, and what was decoded before them stays in it.
  for (std::size_t covered = 0; covered < min_bytes;) {
    const auto decoded = hooking::decode(code.subspan(covered), address + covered);
    if (!decoded) break;
    if (!lengths.empty()) lengths += ',';
    lengths += std::to_string(decoded->length);
    covered += decoded->length;
  }
  if (lengths.empty()) lengths = "-";

  // The code right above, for a hot patch.
  std::span<const std::uint8_t> above;
  // Without this test the subtraction would wrap for a function in the first bytes of the image.
  if (rva >= hooking::patch_size) {
    const std::span<const std::uint8_t> from = image.code_at(rva - hooking::patch_size);
    // Taking the first bytes of a shorter span is undefined, so fewer than the jump needs leave
    // the span empty, and the planner gets no bytes above the function.
    if (from.size() >= hooking::patch_size) above = from.first(hooking::patch_size);
  }

  Inspection inspection;
  // An address without code is settled here and never reaches the planner, which gives the kind
  // for every other refusal.
  if (code.empty()) {
    inspection.refused = hooking::HookError::Kind::UnreadableTarget;
  } else if (const auto plan = hooking::plan_trampoline(code, address, above); !plan) {
    inspection.refused = plan.error().kind;
  } else {
    inspection.hot_patch = plan->hot_patch;
  }
  const std::string verdict =
      inspection.refused ? "refused:" + std::string(hooking::kind_name(*inspection.refused)) : "ok";
  // The hot_patch flag is set only when there is a plan, but the refusal is still asked first, so
  // that a refused function shows '-' and not "jump".
  const std::string patch = inspection.refused ? "-" : inspection.hot_patch ? "hot_patch" : "jump";
  inspection.verdict = verdict + " " + lengths + " " + patch;
  inspection.line = hex(rva) + " " + inspection.verdict + "\n";
  return inspection;
}

// The line of one file for --summary.
std::string summarize(const std::string& file, const std::vector<Inspection>& inspections) {
  // The ok count includes the hot patches, which are counted once more on their own. A kind absent
  // from summary_kinds would show only as a gap between inspected and the sum of ok and the
  // refusals.
  std::size_t ok = 0;
  std::size_t hot_patch = 0;
  std::array<std::size_t, summary_kinds.size()> refused{};
  for (const Inspection& inspection : inspections) {
    if (!inspection.refused) ++ok;
    if (inspection.hot_patch) ++hot_patch;
    for (std::size_t i = 0; i < summary_kinds.size(); ++i) {
      // An empty optional equals none of the kinds, so a function that can be hooked adds to no
      // refusal.
      if (inspection.refused == summary_kinds[i]) ++refused[i];
    }
  }
  std::string line = file + " inspected=" + std::to_string(inspections.size()) + " ok=" + std::to_string(ok) +
                     " hot_patch=" + std::to_string(hot_patch);
  for (std::size_t i = 0; i < summary_kinds.size(); ++i) {
    line += " " + std::string(hooking::kind_name(summary_kinds[i])) + "=" + std::to_string(refused[i]);
  }
  return line + "\n";
}

// ---- --game -----------------------------------------------------------

namespace offsets = corvane::offsets;

// The names a module's file may have in a game directory: a PE build's, and
// for a module with the library prefix the native fakes' too.
std::vector<std::string> module_file_names(const offsets::ModuleFacts& facts) {
  std::vector<std::string> names{std::string(facts.name)};
  if (facts.prefixed) names.push_back("lib" + std::string(facts.name));
  return names;
}

// Where the game keeps the module's file, under the name of whichever build
// the directory holds (both when it holds both, none when it holds neither).
std::vector<std::filesystem::path> module_paths(const std::filesystem::path& game_dir, offsets::GameModule module) {
  const offsets::ModuleFacts& facts = offsets::facts_of(module);
  const std::vector<std::string> names = module_file_names(facts);
  if (names.size() == 1) return {offsets::module_folder(game_dir, facts) / names[0]};
  std::vector<std::filesystem::path> paths;
  for (const std::string& name : names) {
    std::error_code ignored;
    const std::filesystem::path path = offsets::module_folder(game_dir, facts) / name;
    if (std::filesystem::exists(path, ignored)) paths.push_back(path);
  }
  return paths;
}

// "holds neither server.dll nor libserver.dll", "holds both ... and ...".
std::string names_held(offsets::GameModule module, bool both) {
  const std::vector<std::string> names = module_file_names(offsets::facts_of(module));
  return fmt::format("holds {}{}{}{}", both ? "both " : "neither ", names.front(), both ? " and " : " nor ",
                     names.back());
}

// The memory a file gives [offset, offset + size): every section the range
// spans, each part read as the plugin reads pages.
struct FileMemory {
  // Access common to every section in the range: one section without a right takes it from the
  // whole.
  common::MemoryAccess access;
  bool zero_filled = false;  // the file holds none of the range
  bool in_section = false;   // sections cover the whole range
};

// Starts with everything granted and lets each section take away what it lacks. For 0x20 bytes at
// 0x1FF0 over sections that meet at 0x2000, the first pass handles 0x10 bytes and moves the cursor
// to 0x2000, and the second handles the rest; if only the first section is writable, the range is
// not.
FileMemory file_memory(const binfile::BinaryImage& image, std::uint64_t offset, std::uint64_t size) {
  FileMemory memory{{true, true, true}, true, true};
  // Compares the distance covered instead of an end address, which could overflow for an offset
  // near the top of the range.
  for (std::uint64_t cursor = offset; cursor - offset < size;) {
    const binfile::Section* section = image.section_at(cursor);
    // A gap anywhere discards what was gathered so far: the range as a whole then counts as
    // outside the sections.
    if (section == nullptr) return {};
    memory.access.readable = memory.access.readable && section->readable;
    memory.access.writable = memory.access.writable && section->writable;
    memory.access.executable = memory.access.executable && section->executable;
    // The file's bytes come first in a section and the zeros after them, so a part that starts
    // before file_size holds at least one byte from the file.
    if (cursor - section->rva < section->file_size) memory.zero_filled = false;
    const std::uint64_t section_end = section->rva + section->memory_size;
    // Ends the walk if the section found does not reach past the cursor, which would otherwise
    // stay in place or move back and loop for ever.
    if (section_end <= cursor) break;
    cursor = section_end;
  }
  return memory;
}

// The order of the tests decides the text when several apply: executable memory is called that
// even if it is also writable or zero-filled, and a range outside the sections is told before its
// access is looked at.
std::string memory_text(const FileMemory& memory) {
  if (!memory.in_section) return "no section";
  if (memory.access.executable) return "executable memory";
  if (memory.zero_filled) return memory.access.writable ? "zero-filled writable memory" : "zero-filled memory";
  if (memory.access.writable) return "writable memory";
  return memory.access.readable ? "read-only memory" : "inaccessible memory";
}

// Zeros where the plugin would call or hook: the module writes its code there
// at run time, or the file is not the build. Either way nothing can be judged.
bool holds_no_code(const binfile::BinaryImage& image, const offsets::OffsetEntry& entry, const FileMemory& memory) {
  if (memory.zero_filled) return true;
  // Outside every section, the memory check tells why.
  const std::span<const std::uint8_t> bytes = image.bytes_at(entry.offset);
  if (bytes.empty()) return false;
  // Looks at no fewer bytes than the hook's jump covers, as far as the file has them: a row of
  // size 1 is judged by 5 bytes, one of size 16 by all 16. A single byte other than zero is enough
  // to count as code.
  const std::span<const std::uint8_t> code =
      bytes.first(std::min(bytes.size(), std::max(entry.size, hooking::patch_size)));
  return std::all_of(code.begin(), code.end(), [](std::uint8_t byte) { return byte == 0; });
}

std::string listing_text(const offsets::OffsetEntry& entry, const std::optional<common::ListedFunction>& covering) {
  if (!covering) return "unlisted";
  // A fragment that begins exactly at the row is still no function start, so it falls to the line
  // below, whose text names the function it belongs to.
  if (covering->begin == entry.offset && !covering->fragment_of) return "a listed start";
  return "inside the listed function " + offsets::listed_function_text(*covering);
}

// What the guard and the hook planner make of a row at its offset: the
// facts a line shows, and the reason it is refused, if it is.
struct Judgement {
  // Facts are filled in for refused rows as well, so the line shows what was found beside the
  // reason.
  std::string facts;
  std::optional<std::string> refused;
};

Judgement judge_offset(const binfile::BinaryImage& image, const offsets::OffsetEntry& entry) {
  if (const auto refusal = offsets::check_bounds(entry, image.image_size)) {
    const std::string_view where =
        refusal->reason == offsets::Refusal::Reason::PastImageEnd ? "past the end of the image" : "outside the image";
    return {fmt::format("{} of {} bytes", where, hex(image.image_size)), offsets::reason_text(*refusal)};
  }
  Judgement judgement;
  const auto refuse = [&](std::string reason) {
    if (!judgement.refused) judgement.refused = std::move(reason);
  };
  const FileMemory memory = file_memory(image, entry.offset, entry.size);
  const bool no_code = offsets::is_code(entry.kind) && holds_no_code(image, entry, memory);
  if (no_code) refuse("the file holds no code there");
  if (const auto refusal = offsets::check_memory(entry, memory.access)) refuse(offsets::reason_text(*refusal));
  const auto covering = common::function_covering(image.listed, entry.offset);
  if (const auto refusal = offsets::check_boundaries(entry, covering)) refuse(offsets::reason_text(*refusal));
  judgement.facts = "inside the image; " + memory_text(memory) + "; " + listing_text(entry, covering);
  if (entry.kind == offsets::OffsetKind::HookTarget && !no_code) {
    const Inspection inspection = inspect(image, entry.offset, hooking::patch_size);
    judgement.facts += "; hook: " + inspection.verdict;
    if (inspection.refused) refuse("cannot be hooked: " + std::string(hooking::kind_name(*inspection.refused)));
  }
  return judgement;
}

// One row's line, with the verdict's reason when it does not fit. A row
// looked for by signature tells what the search gave, and where it was not
// located, no more.
void row_line(const binfile::BinaryImage& image, const std::string& module_file, const corvane::ResolvedModule& module,
              const corvane::ResolvedRow& row, const std::optional<std::string>& refused, std::ostream& out) {
  const offsets::OffsetEntry& entry = row.entry;
  const bool located = !row.search || row.search->located();
  out << module_file << " " << entry.name << " " << (located ? hex(entry.offset) : "-") << " "
      << offsets::kind_name(entry.kind) << " " << row.provenance() << ": ";
  if (!located) {
    out << "refused: " << *refused << "\n";
    return;
  }
  if (row.search) out << corvane::search_text(module, row) << "; ";
  out << judge_offset(image, entry).facts << "; " << (refused ? "refused: " + *refused : std::string("fits")) << "\n";
}

// The module's rows and layout as the plugin resolves them from `sources`,
// signatures searched in the file's code, and judged from the file.
struct FileModule {
  corvane::ResolvedModule resolved;
  corvane::ModuleVerdict verdict;
};

FileModule resolve_in_file(offsets::GameModule module, const binfile::BinaryImage& image,
                           const corvane::GameDataSources& sources) {
  corvane::ModuleCode code{{},
                           [&](const offsets::OffsetEntry& row) { return judge_offset(image, row).refused; },
                           [&](std::uint64_t offset) { return common::function_covering(image.listed, offset); },
                           [&](std::uint64_t offset, std::uint64_t size) {
                             const std::span<const std::uint8_t> held = image.bytes_at(offset);
                             return held.size() < size ? std::span<const std::uint8_t>() : held.first(size);
                           }};
  for (const binfile::SectionBytes& section : image.code_sections())
    code.regions.push_back({section.rva, section.bytes});
  corvane::ResolvedModule resolved =
      corvane::resolve_module(module, 0, {image.image_size, image.time_stamp}, sources, code);
  corvane::ModuleVerdict verdict = corvane::judge_module(resolved, code);
  return {std::move(resolved), std::move(verdict)};
}

// The lines of a module's rows, then one per layout value a game-data file
// states (the compiled-in ones are checked when compiled).
void module_lines(const binfile::BinaryImage& image, const std::string& module_file, const FileModule& module,
                  std::ostream& out) {
  for (std::size_t i = 0; i < module.resolved.rows.size(); ++i) {
    row_line(image, module_file, module.resolved, module.resolved.rows[i], module.verdict.rows[i], out);
  }
  for (std::size_t i = 0; i < module.resolved.layout.size(); ++i) {
    const corvane::ResolvedLayoutValue& value = module.resolved.layout[i];
    if (value.source == corvane::compiled_in_source) continue;
    out << module_file << " layout " << value.value.name << " " << hex(value.resolved) << " from " << value.source
        << ": " << (module.verdict.layout[i] ? "refused: " + *module.verdict.layout[i] : std::string("fits")) << "\n";
  }
}

// The game-data files given with --gamedata as the plugin's sources, in
// their order, each credited by its name as the plugin's records name it.
// Nothing, with the parser's message written, when it refuses one.
std::optional<corvane::GameDataSources> read_sources(std::span<const std::string> game_data_files, std::ostream& err) {
  corvane::GameDataSources sources;
  // The order is kept because earlier sources take precedence. One refused file ends the whole
  // run: leaving it out would resolve the rows from other sources than those asked for.
  for (const std::filesystem::path file : game_data_files) {
    auto data = corvane::gamedata::load_game_data(file, corvane::game_data_schema());
    if (!data) {
      err << "hookcheck: " << data.error().text() << "\n";
      return std::nullopt;
    }
    sources.push_back({file.filename().string(), std::move(*data)});
  }
  return sources;
}

int check_game(const std::filesystem::path& game_dir, const corvane::GameDataSources& sources, std::ostream& out,
               std::ostream& err) {
  int status = 0;
  for (const offsets::GameModule module : offsets::table_modules) {
    const std::vector<std::filesystem::path> paths = module_paths(game_dir, module);
    if (paths.empty()) {
      err << "hookcheck: " << game_dir.string() << ": " << names_held(module, false) << "\n";
      status = file_error;
    }
    for (const std::filesystem::path& path : paths) {
      const std::string module_file = path.filename().string();
      const auto image = binfile::read_binary_image(path);
      if (!image) {
        err << "hookcheck: " << path.string() << ": " << image.error() << "\n";
        status = file_error;
        continue;
      }
      out << module_file << " " << corvane::gamedata::identity_text({image->image_size, image->time_stamp}) << "\n";
      const FileModule resolved = resolve_in_file(module, *image, sources);
      module_lines(*image, module_file, resolved, out);
      if (!resolved.verdict.fits()) status = entry_refused;
    }
  }
  out.flush();
  return status;
}

// ---- --make-gamedata ---------------------------------------------------

// A module's file read, and its rows as resolved.
struct GameModuleFile {
  // Keeps the image together with its rows, since the signatures are made from the bytes at the
  // rows' offsets.
  offsets::GameModule module;
  std::string file;  // its name, without the folder
  binfile::BinaryImage image;
  std::vector<offsets::OffsetEntry> rows;
};

// The module files of the directory whose rows all fit, resolved and checked
// as --game does; each row that does not is named on `err`.
std::optional<std::vector<GameModuleFile>> fitting_modules(const std::filesystem::path& game_dir,
                                                           const corvane::GameDataSources& sources, std::ostream& err) {
  std::vector<GameModuleFile> modules;
  bool fits = true;
  for (const offsets::GameModule module : offsets::table_modules) {
    const std::vector<std::filesystem::path> paths = module_paths(game_dir, module);
    if (paths.size() != 1) {
      err << "hookcheck: " << game_dir.string() << ": " << names_held(module, !paths.empty()) << "\n";
      fits = false;
      continue;
    }
    auto image = binfile::read_binary_image(paths[0]);
    if (!image) {
      err << "hookcheck: " << paths[0].string() << ": " << image.error() << "\n";
      fits = false;
      continue;
    }
    GameModuleFile read{module, paths[0].filename().string(), std::move(*image), {}};
    const FileModule resolved = resolve_in_file(module, read.image, sources);
    for (std::size_t i = 0; i < resolved.resolved.rows.size(); ++i) {
      if (resolved.verdict.rows[i]) {
        std::ostringstream line;
        row_line(read.image, read.file, resolved.resolved, resolved.resolved.rows[i], resolved.verdict.rows[i], line);
        err << "hookcheck: " << line.str();
        fits = false;
      }
      read.rows.push_back(resolved.resolved.rows[i].entry);
    }
    modules.push_back(std::move(read));
  }
  if (!fits) return std::nullopt;
  return modules;
}

// A game-data file with a section for every build of each module: the
// signatures of its rows made from the directory's build. Written only when
// every row has one, so that a file redirected from it is never a part.
int make_game_data(const std::filesystem::path& game_dir, const corvane::GameDataSources& sources, std::ostream& out,
                   std::ostream& err) {
  const std::optional<std::vector<GameModuleFile>> modules = fitting_modules(game_dir, sources, err);
  if (!modules) return entry_refused;
  int status = 0;
  std::string text;
  for (const GameModuleFile& module : *modules) {
    const auto signatures = make_signatures(module.image, module.rows);
    const corvane::gamedata::ModuleSchema& schema = corvane::module_schema(module.module);
    corvane::gamedata::Section section{&schema, std::nullopt, {}, {}};
    section.rows.resize(schema.rows.size());
    for (std::size_t i = 0; i < module.rows.size(); ++i) {
      const offsets::OffsetEntry& row = module.rows[i];
      if (!signatures[i]) {
        err << "hookcheck: " << module.file << " " << row.name << " " << hex(row.offset) << " "
            << offsets::kind_name(row.kind) << ": " << signatures[i].error() << "\n";
        status = entry_refused;
        continue;
      }
      section.rows[i] = corvane::gamedata::RowValue{corvane::gamedata::RowSignatures{signatures[i]->signature}};
    }
    if (!text.empty()) text += "\n";
    text += fmt::format("# Signatures made by hookcheck --make-gamedata from {} {}\n", module.file,
                        corvane::gamedata::identity_text({module.image.image_size, module.image.time_stamp}));
    text += corvane::gamedata::section_text(section);
  }
  if (status == 0) out << text;
  out.flush();
  return status;
}

// ---- --make-signatures ---------------------------------------------------

// A TOML basic string of printable ASCII.
std::string toml_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

bool printable(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= 0x20 && c < 0x7F; });
}

// One entry of a row's signatures array, as an inline table.
std::string entry_text(const FunctionSignature& made) {
  std::string text = "{ signature = " + toml_string(made.text);
  if (made.match_offset != 0) text += fmt::format(", match_offset = {}", made.match_offset);
  if (made.target) text += fmt::format(", target = {{ at = {}, next = {} }}", made.target->at, made.target->next);
  if (made.string) {
    text += fmt::format(", string = {{ at = {}, next = {}, text = {} }}", made.string->step.at, made.string->step.next,
                        toml_string(made.string->text));
  }
  if (made.containing) text += ", function = \"containing\"";
  return text + " }";
}

// The functions named on the command line, or every exported one; each
// name that names none is written to `err`.
std::optional<std::vector<NamedFunction>> chosen_functions(const binfile::BinaryImage& image, const std::string& file,
                                                           const std::vector<std::string>& wanted, std::ostream& err) {
  if (wanted.empty()) return exported_functions(image);
  std::vector<NamedFunction> chosen;
  bool every = true;
  for (const std::string& name : wanted) {
    if (name.starts_with("0x") || name.starts_with("0X")) {
      const auto rva = parse_rva(name);
      if (rva && std::ranges::binary_search(image.functions, *rva, {}, &common::ListedFunction::begin)) {
        chosen.push_back({hex(*rva), *rva});
      } else {
        err << "hookcheck: " << file << ": " << name << ": no listed function starts there\n";
        every = false;
      }
      continue;
    }
    const auto entry = std::ranges::lower_bound(image.exports, name, {}, &binfile::Export::name);
    const auto function =
        entry != image.exports.end() && entry->name == name ? exported_function(image, entry->rva) : std::nullopt;
    if (function) {
      chosen.push_back({name, *function});
    } else {
      err << "hookcheck: " << file << ": " << name
          << (entry != image.exports.end() && entry->name == name ? ": the export names no listed function start\n"
                                                                  : ": no such export\n");
      every = false;
    }
  }
  if (!every) return std::nullopt;
  return chosen;
}

int make_function_signatures(const std::string& file, const std::vector<std::string>& wanted, std::ostream& out,
                             std::ostream& err) {
  const auto image = binfile::read_binary_image(file);
  if (!image) {
    err << "hookcheck: " << file << ": " << image.error() << "\n";
    return file_error;
  }
  const std::optional<std::vector<NamedFunction>> functions = chosen_functions(*image, file, wanted, err);
  if (!functions) return entry_refused;
  const FunctionSignatureMaker maker(*image);
  int status = 0;
  for (const NamedFunction& function : *functions) {
    if (!printable(function.name)) {
      err << "hookcheck: " << file << ": the export at " << hex(function.rva) << " has a name TOML cannot hold as is\n";
      status = entry_refused;
      continue;
    }
    const std::vector<FunctionSignature> made = maker.make(function.rva);
    if (made.empty()) {
      err << "hookcheck: " << file << ": " << function.name << " " << hex(function.rva)
          << ": no signature from its start, before it, past its end, its strings, its callers or inside it "
             "matches only once, with a margin of one byte, within 256 bytes\n";
      status = entry_refused;
      continue;
    }
    out << "[[signature]]\nname = " << toml_string(function.name) << "\nsignatures = [\n";
    for (const FunctionSignature& signature : made) out << "  " << entry_text(signature) << ",\n";
    out << "]\n\n";
  }
  out.flush();
  return status;
}

// ---- --find-signatures ---------------------------------------------------

// A signatures file read as the game-data reader reads a section for every
// build: the lines of each [[signature]] table become a row's table, named
// by its `name`, so that every key and fault is the reader's own, and the
// lines and columns the reader gives are the file's.
struct SignatureFile {
  std::vector<std::string> names;
  std::vector<std::string_view> rows;  // into names
  corvane::gamedata::ModuleSchema schema;
  corvane::gamedata::GameData data;
};

// Two lines stand before the file's: the section's header and its module.
constexpr std::uint32_t header_lines = 2;

common::Expected<std::unique_ptr<SignatureFile>, std::string> read_signature_file(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) return common::Unexpected{path + ": cannot open the file"};
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  auto file = std::make_unique<SignatureFile>();
  std::string converted = "[[module]]\nname = \"signatures\"\n";
  std::istringstream lines(text);
  // A [[signature]] not yet named: its line (0: none), and where the row's
  // header goes in its place.
  std::uint32_t table_line = 0;
  std::size_t header_at = 0;
  std::uint32_t number = 0;
  const auto trimmed = [](std::string_view view) {
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    while (!view.empty() && (view.back() == ' ' || view.back() == '\t' || view.back() == '\r')) view.remove_suffix(1);
    return view;
  };
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const std::string_view content = trimmed(line);
    if (content == "[[signature]]") {
      if (table_line != 0)
        return common::Unexpected{fmt::format("{}:{}: a [[signature]] without a name", path, table_line)};
      table_line = number;
      header_at = converted.size();
      converted += '\n';
      continue;
    }
    if (table_line != 0 && content.starts_with("name")) {
      const std::string_view assigned = trimmed(content.substr(4));
      const std::string_view value = assigned.starts_with("=") ? trimmed(assigned.substr(1)) : std::string_view();
      const std::string_view name =
          value.size() >= 2 && value.front() == '"' && value.back() == '"' ? value.substr(1, value.size() - 2) : "";
      if (!printable(name) || name.find_first_of("\"\\") != std::string_view::npos) {
        return common::Unexpected{
            fmt::format("{}:{}: the name is not one quoted string of printable characters", path, number)};
      }
      if (std::ranges::find(file->names, name) != file->names.end()) {
        return common::Unexpected{fmt::format("{}:{}: the name {} is given twice", path, number, name)};
      }
      file->names.emplace_back(name);
      converted.insert(header_at, fmt::format("[module.rows.\"{}\"]", name));
      table_line = 0;
      converted += '\n';
      continue;
    }
    converted += line;
    converted += '\n';
  }
  if (table_line != 0) {
    return common::Unexpected{fmt::format("{}:{}: a [[signature]] without a name", path, table_line)};
  }
  for (const std::string& name : file->names) file->rows.push_back(name);
  file->schema = {"signatures", file->rows, {}};
  auto data = corvane::gamedata::parse_game_data(converted, path, std::span(&file->schema, 1));
  if (!data) {
    corvane::gamedata::GameDataError error = data.error();
    if (error.line > header_lines) error.line -= header_lines;
    return common::Unexpected{error.text()};
  }
  file->data = std::move(*data);
  for (corvane::gamedata::Section& section : file->data.sections) {
    for (auto& row : section.rows) {
      if (!row) continue;
      if (auto* signatures = std::get_if<corvane::gamedata::RowSignatures>(&*row)) {
        for (corvane::gamedata::RowSignature& signature : *signatures) signature.line -= header_lines;
      }
    }
  }
  return file;
}

int find_function_signatures(const std::string& module_file, const std::string& signature_file, std::ostream& out,
                             std::ostream& err) {
  const auto image = binfile::read_binary_image(module_file);
  if (!image) {
    err << "hookcheck: " << module_file << ": " << image.error() << "\n";
    return file_error;
  }
  const auto file = read_signature_file(signature_file);
  if (!file) {
    err << "hookcheck: " << file.error() << "\n";
    return file_error;
  }
  const corvane::gamedata::Section* section = (*file)->data.any_build_section("signatures");
  std::vector<const corvane::gamedata::RowSignatures*> rows;
  std::vector<std::size_t> named;  // the name of each row searched
  for (std::size_t i = 0; i < (*file)->names.size(); ++i) {
    if (const corvane::gamedata::RowSignatures* signatures = section != nullptr ? section->signatures(i) : nullptr) {
      rows.push_back(signatures);
      named.push_back(i);
    }
  }
  const corvane::ModuleCode code = module_code(*image);
  const auto [searches, scan] = corvane::search_rows(rows, code, image->image_size);
  const corvane::ResolvedModule module{
      offsets::GameModule::Server, 0, {image->image_size, image->time_stamp}, true, {}, {}, std::nullopt};
  std::size_t found = 0, not_found = 0, many = 0, refused = 0;
  for (std::size_t i = 0; i < searches.size(); ++i) {
    const std::string& name = (*file)->names[named[i]];
    const corvane::RowSearch& search = searches[i];
    std::size_t most = 0;
    bool matched = false;
    for (const corvane::SignatureSearch& one : search.signatures) {
      most = std::max(most, one.matches.size());
      matched = matched || !one.matches.empty();
    }
    if (search.located()) {
      out << name << " found once at " << hex(search.offset()) << "\n";
      ++found;
    } else if (!matched) {
      out << name << " not found\n";
      ++not_found;
    } else if (most > 1 && search.signatures.size() == 1) {
      out << name << " found " << most << " times\n";
      ++many;
    } else {
      const corvane::ResolvedRow row{{}, signature_file, search};
      out << name << " refused: " << corvane::search_text(module, row) << "\n";
      ++(most > 1 ? many : refused);
    }
  }
  out << fmt::format("{} names: {} found once, {} not found, {} found more than once, {} refused\n", searches.size(),
                     found, not_found, many, refused);
  out.flush();
  return found == searches.size() ? 0 : entry_refused;
}

}  // namespace

int run(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  const std::optional<Options> options = parse_options(arguments, err);
  if (!options) return usage_error;
  if (options->help) {
    out << help_message;
    return 0;
  }
  if (options->find_signatures) {
    return find_function_signatures(options->find_signatures->first, options->find_signatures->second, out, err);
  }
  if (options->make_signatures_file) {
    return make_function_signatures(*options->make_signatures_file, options->functions, out, err);
  }
  if (options->make_game_data_dir || options->game_dir) {
    const auto sources = read_sources(options->game_data_files, err);
    if (!sources) return file_error;
    if (options->make_game_data_dir) return make_game_data(*options->make_game_data_dir, *sources, out, err);
    return check_game(*options->game_dir, *sources, out, err);
  }
  int status = 0;
  for (const std::string& file : options->files) {
    const auto image = binfile::read_binary_image(file);
    if (!image) {
      err << "hookcheck: " << file << ": " << image.error() << "\n";
      status = file_error;
      continue;
    }
    std::vector<Inspection> inspections;
    if (options->rvas.empty()) {
      for (const common::ListedFunction& function : image->functions) {
        inspections.push_back(inspect(*image, function.begin, options->min_bytes));
      }
    } else {
      for (std::uint64_t rva : options->rvas) inspections.push_back(inspect(*image, rva, options->min_bytes));
    }
    if (options->summary) {
      out << summarize(file, inspections);
    } else {
      for (const Inspection& inspection : inspections) out << inspection.line;
    }
  }
  out.flush();
  return status;
}

}  // namespace hookcheck
