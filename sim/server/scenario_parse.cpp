// The scenario format: a file and the files it includes read into steps.

#include "scenario.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fmt/format.h>

#include "corvane/offsets/table.h"
#include "fakes/game_builds.h"
#include "server.h"
#include "velloc/text.h"

namespace sim {
namespace {

// Turns scenario text into a Scenario in two passes. The first pass expands includes recursively
// into one flat list of lines, each keeping its indentation, the line number it is reported under
// and a prefix for errors. The second walks that list in order: indented rows are attached to the
// console step before them, and the rest become server options or new steps. Messages have their
// placeholders replaced while they are parsed, so the finished patterns hold plain text. Failures
// travel back as strings, and each outer level puts its own location in front. The first failure
// ends the parse.
struct LevelName {
  std::string_view name;
  std::int32_t level;
};
constexpr LevelName level_names[] = {{"ERROR", 4}, {"WARN", 3}, {"INFO", 2}, {"DEBUG", 1}, {"TRACE", 0}};

std::optional<std::int32_t> level_of(std::string_view name) {
  for (const LevelName& entry : level_names) {
    if (entry.name == name) return entry.level;
  }
  return std::nullopt;
}

std::vector<std::string> words_of(std::string_view text) { return velloc::split_whitespace(text); }

// Counts characters, not columns: a tab weighs the same as one space. Rows are nested by comparing
// these counts, so a tab under a two-space row counts as shallower, however it looks in an editor.
std::size_t indentation(std::string_view line) {
  std::size_t count = 0;
  while (count < line.size() && (line[count] == ' ' || line[count] == '\t')) ++count;
  return count;
}

// Also drops a trailing carriage return, so files with CRLF line ends parse like the others. Text
// that is all blanks gives an empty view, because the end stops at the first position kept.
std::string_view trim(std::string_view text) {
  const std::size_t first = indentation(text);
  std::size_t end = text.size();
  while (end > first && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return text.substr(first, end - first);
}

// A pattern stores an absent module or file as a single space, not as "-" or an empty string.
// RecordPattern::text() maps the space back to "-" for printing, so the two must change together.
std::string record_field(std::string_view word) { return word == "-" ? std::string(" ") : std::string(word); }

// The server module's file name carries the platform's library prefix.
#if defined(_WIN32)
constexpr std::string_view server_file_name = "server.dll";
#else
constexpr std::string_view server_file_name = "libserver.dll";
#endif

// The builds whose rows lie elsewhere than the ordinary build's, by their
// forms' names.
struct NamedBuild {
  std::string_view form;
  fakes::GameBuild build;
};
constexpr NamedBuild builds_with_rows_elsewhere[] = {{"moved", fakes::GameBuild::Moved},
                                                     {"ambiguous", fakes::GameBuild::Ambiguous},
                                                     {"rebuilt", fakes::GameBuild::Rebuilt}};

// What a placeholder (its text between the braces) stands for.
common::Expected<std::string, std::string> placeholder_text(std::string_view placeholder) {
  if (placeholder == "server.dll") return std::string(server_file_name);
  if (placeholder == "version") return std::string(CORVANE_VERSION);
  if (placeholder == "ambiguous_copy_offset") return fmt::format("{:#x}", fakes::ambiguous_copy_offset);
  const std::size_t colon = placeholder.find(':');
  const std::string_view form = placeholder.substr(0, colon);
  if (colon == std::string_view::npos || (form != "offset" && form != "offset_in" && form != "listed_around")) {
    return common::Unexpected{fmt::format("unknown placeholder {{{}}}", placeholder)};
  }
  std::string_view name = placeholder.substr(colon + 1);
  fakes::GameBuild build = fakes::GameBuild::Ordinary;
  if (form == "offset_in") {
    const std::size_t build_end = name.find(':');
    if (build_end == std::string_view::npos) {
      return common::Unexpected{fmt::format("{{offset_in:BUILD:NAME}} names a build and a row: {{{}}}", placeholder)};
    }
    const std::string_view build_name = name.substr(0, build_end);
    const auto named = std::find_if(std::begin(builds_with_rows_elsewhere), std::end(builds_with_rows_elsewhere),
                                    [&](const NamedBuild& each) { return each.form == build_name; });
    if (named == std::end(builds_with_rows_elsewhere)) {
      return common::Unexpected{fmt::format("no build named {} in {{{}}}", build_name, placeholder)};
    }
    build = named->build;
    name.remove_prefix(build_end + 1);
  }
  const auto& rows = corvane::offsets::offset_table;
  const auto row = std::find_if(std::begin(rows), std::end(rows), [&](const auto& each) { return each.name == name; });
  if (row == std::end(rows)) return common::Unexpected{fmt::format("no offset named {} in {{{}}}", name, placeholder)};
  if (form != "listed_around") return fmt::format("{:#x}", fakes::offset_in(build, row->kind, row->offset));
  const fakes::ListedAround listed = fakes::listed_around(row->offset);
  return fmt::format("{:#x}..{:#x}", listed.begin, listed.end);
}

// Consumes the message from the left. For "at {offset:NAME}!" it appends "at " and the
// replacement, then leaves "!" for the final append. Replacement text is not scanned again, and a
// closing brace with no opening one before it stays as it is.
common::Expected<std::string, std::string> with_placeholders_replaced(std::string_view message) {
  std::string text;
  for (std::size_t open = message.find('{'); open != std::string_view::npos; open = message.find('{')) {
    const std::size_t close = message.find('}', open);
    if (close == std::string_view::npos) {
      return common::Unexpected{fmt::format("a placeholder without its closing brace: {}", message.substr(open))};
    }
    auto replaced = placeholder_text(message.substr(open + 1, close - open - 1));
    if (!replaced) return common::Unexpected{replaced.error()};
    text.append(message.substr(0, open)).append(*replaced);
    message.remove_prefix(close + 1);
  }
  return text.append(message);
}

// LEVEL MODULE FILE "MESSAGE"[*], and what follows the message.
common::Expected<RecordPattern, std::string> parse_record(std::string_view text, std::string_view& rest) {
  // The message runs from the first quote to the last one, so it may contain quotes itself without
  // escaping. In turn, nothing after the message may hold a quote, or it would be taken into the
  // message.
  const std::size_t open = text.find('"');
  const std::size_t close = text.rfind('"');
  // With no quote at all, open is npos; with a single one, both searches find the same position.
  // An empty message "" passes, since its quotes are at different positions.
  if (open == std::string_view::npos || close == open) {
    return common::Unexpected{std::string("a record is LEVEL MODULE FILE \"MESSAGE\"")};
  }
  const std::vector<std::string> fields = words_of(text.substr(0, open));
  if (fields.size() != 3) return common::Unexpected{std::string("a record is LEVEL MODULE FILE \"MESSAGE\"")};
  const auto level = level_of(fields[0]);
  if (!level) return common::Unexpected{fmt::format("unknown level {}", fields[0])};
  auto message = with_placeholders_replaced(text.substr(open + 1, close - open - 1));
  if (!message) return common::Unexpected{message.error()};
  RecordPattern pattern{*level, record_field(fields[1]), record_field(fields[2]), std::move(*message)};
  // rest is set only on success and is a view into the caller's text, so it must not outlive that
  // text. Each caller decides what may follow: a time bound after await, nothing after log and no.
  rest = text.substr(close + 1);
  // The star must touch the closing quote. After a space it stays in rest, and the caller rejects
  // it as unexpected text.
  if (rest.starts_with('*')) {
    pattern.prefix = true;
    rest.remove_prefix(1);
  }
  return pattern;
}

// Splits each word from index `from` on at its first relation sign: "null_cmds>3" becomes key
// "null_cmds", relation '>', value "3". Key names and values are not checked here, and an empty
// list of conditions is accepted. Values cannot contain blanks, since the line has already been
// split at them.
common::Expected<std::vector<Condition>, std::string> parse_conditions(const std::vector<std::string>& words,
                                                                       std::size_t from) {
  std::vector<Condition> conditions;
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::size_t at = words[i].find_first_of("=<>");
    if (at == std::string::npos || at == 0) return common::Unexpected{fmt::format("not KEY=VALUE: {}", words[i])};
    conditions.push_back({words[i].substr(0, at), words[i][at], words[i].substr(at + 1)});
  }
  return conditions;
}

common::Expected<Check, std::string> parse_check(std::string_view text, std::size_t line_number) {
  Check check;
  check.line_number = line_number;
  check.text = std::string(text);
  const std::vector<std::string> words = words_of(text);
  const std::string& kind = words[0];
  if (kind == "slot") {
    const auto slot = words.size() > 1 ? parse<std::size_t>(words[1]) : std::nullopt;
    if (!slot || *slot >= fakes::Game::slot_count)
      return common::Unexpected{std::string("slot N needs a slot from 0 to 31")};
    auto conditions = parse_conditions(words, 2);
    if (!conditions) return common::Unexpected{conditions.error()};
    check.kind = Check::Kind::Slot;
    check.first = *slot;
    check.conditions = std::move(*conditions);
  } else if (kind == "free" && words.size() == 2) {
    const std::size_t dots = words[1].find("..");
    const auto first = parse<std::size_t>(std::string_view(words[1]).substr(0, dots));
    const auto last =
        dots == std::string::npos ? first : parse<std::size_t>(std::string_view(words[1]).substr(dots + 2));
    if (!first || !last || *first > *last || *last >= fakes::Game::slot_count) {
      return common::Unexpected{std::string("free N or free N..M, slots from 0 to 31")};
    }
    check.kind = Check::Kind::Free;
    check.first = *first;
    check.last = *last;
  } else if (kind == "game" || kind == "hooks") {
    auto conditions = parse_conditions(words, 1);
    if (!conditions) return common::Unexpected{conditions.error()};
    check.kind = kind == "game" ? Check::Kind::Game : Check::Kind::Hooks;
    check.conditions = std::move(*conditions);
  } else if (kind == "ticking" && words.size() == 1) {
    check.kind = Check::Kind::Ticking;
  } else if (kind == "tick" && words.size() == 2 && words[1] == "blocked") {
    check.kind = Check::Kind::TickBlocked;
  } else if (kind == "in" && words.size() == 2 && words[1] == "frame") {
    check.kind = Check::Kind::InFrame;
  } else if (kind == "no") {
    std::string_view rest;
    auto record = parse_record(text.substr(2), rest);
    if (!record) return common::Unexpected{record.error()};
    if (!trim(rest).empty()) return common::Unexpected{fmt::format("unexpected text after the message: {}", rest)};
    check.kind = Check::Kind::NoRecord;
    check.record = std::move(*record);
  } else {
    return common::Unexpected{fmt::format("unknown step: {}", text)};
  }
  return check;
}

// [MIN..MAX ms after server|engine|client]
common::Expected<std::optional<TimeWindow>, std::string> parse_window(std::string_view text) {
  const std::vector<std::string> words = words_of(text);
  // Success holding an empty optional means that the await has no time bound, which differs from
  // the error returned for a malformed one.
  if (words.empty()) return std::optional<TimeWindow>();
  const std::size_t dots = words[0].find("..");
  const auto min =
      dots == std::string::npos ? std::nullopt : parse<std::uint64_t>(std::string_view(words[0]).substr(0, dots));
  const auto max =
      dots == std::string::npos ? std::nullopt : parse<std::uint64_t>(std::string_view(words[0]).substr(dots + 2));
  std::optional<std::int32_t> kind;
  if (words.size() == 4) {
    if (words[3] == "engine") kind = 0;
    if (words[3] == "client") kind = 1;
    if (words[3] == "server") kind = 2;
  }
  if (!min || !max || *min > *max || words[1] != "ms" || words[2] != "after" || !kind) {
    return common::Unexpected{std::string("a time bound is MIN..MAX ms after server|engine|client")};
  }
  return std::optional<TimeWindow>(TimeWindow{*min, *max, *kind});
}

// One line of a scenario, with the lines of its includes in place.
struct SourceLine {
  std::string text;
  std::size_t line_number;  // in the scenario's own file: an included line has its include's
  std::string place;        // for errors: "line 12", "line 12: shared.steps: line 3"
};
using SourceLines = std::vector<SourceLine>;
using IncludeChain = std::vector<std::filesystem::path>;

// Declared ahead because it and included_lines call each other, once for each level of nesting.
common::Expected<SourceLines, std::string> read_lines(std::string_view text, const std::filesystem::path& path,
                                                      const ReadInclude& read, IncludeChain& chain);

// The lines that `include FILE` at `line_number` stands for: FILE's, each
// indented further by the include's indentation.
common::Expected<SourceLines, std::string> included_lines(std::string_view raw, std::size_t line_number,
                                                          const std::filesystem::path& from, const ReadInclude& read,
                                                          IncludeChain& chain) {
  const std::vector<std::string> words = words_of(raw);
  if (words.size() != 2) return common::Unexpected{std::string("include FILE names one file")};
  const std::string& name = words[1];
  // Normalised so that two spellings of one file, such as "a/../b.steps" and "b.steps", compare
  // equal in the chain below.
  const std::filesystem::path path = (from.parent_path() / name).lexically_normal();
  // The chain holds just the includes being read at this moment, from the outermost inwards.
  // Including a file twice in a row is therefore allowed, while a file that reaches itself again
  // is refused before the recursion can run on.
  if (std::find(chain.begin(), chain.end(), path) != chain.end()) {
    return common::Unexpected{fmt::format("{} includes itself", name)};
  }
  const auto text = read(path);
  if (!text) return common::Unexpected{text.error()};
  chain.push_back(path);
  auto lines = read_lines(*text, path, read, chain);
  // Popped before the result is tested, so the chain is balanced on failure too.
  chain.pop_back();
  if (!lines) return common::Unexpected{fmt::format("{}: {}", name, lines.error())};
  const std::string_view indent = raw.substr(0, indentation(raw));
  for (SourceLine& line : *lines) {
    // Indentation adds up through nested includes: a row indented by 2 in a file included at
    // indentation 2 ends up at 4. This lets a shared file supply log rows under a console line, or
    // checks under a log row.
    line.text.insert(0, indent);
    // Each level overwrites the number on the way out, so the outermost include's line wins. The
    // place grows instead, and keeps the full path down to the line in the innermost file.
    line.line_number = line_number;
    line.place = fmt::format("line {}: {}: {}", line_number, name, line.place);
  }
  return lines;
}

common::Expected<SourceLines, std::string> read_lines(std::string_view text, const std::filesystem::path& path,
                                                      const ReadInclude& read, IncludeChain& chain) {
  SourceLines lines;
  // Blank and comment lines are dropped but still counted, so reported numbers match what an
  // editor shows.
  for (std::size_t line_number = 1; !text.empty(); ++line_number) {
    // A last line without a newline gives npos, which is clamped to the text's size. The clamp on
    // the next removal then leaves the text empty and ends the loop.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::string_view line = trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    // A bare "include" is let through to included_lines so that it gets the error about the
    // missing file name, not one about an unknown step.
    if (line != "include" && !line.starts_with("include ")) {
      // The raw line is kept, not the trimmed one, because parse_scenario still needs its
      // indentation to tell steps from rows.
      lines.push_back({std::string(raw), line_number, fmt::format("line {}", line_number)});
      continue;
    }
    auto included = included_lines(raw, line_number, path, read, chain);
    if (!included) return common::Unexpected{fmt::format("line {}: {}", line_number, included.error())};
    std::move(included->begin(), included->end(), std::back_inserter(lines));
  }
  return lines;
}

// An indented row under the console step `console`: a log row, "..." or a
// check under the last log row.
common::Expected<void, std::string> add_console_row(Step& console, std::string_view line, std::size_t indent,
                                                    std::size_t line_number, std::size_t& log_row_indentation) {
  if (line == "...") {
    // Closes the list of log rows for this console line. Checks may still follow, and they go to
    // the last log row if they are indented deeper than it.
    console.more_records = true;
    return {};
  }
  if (line.starts_with("log ")) {
    if (console.more_records) return common::Unexpected{std::string("log rows come before \"...\"")};
    std::string_view rest;
    auto record = parse_record(line.substr(4), rest);
    if (!record) return common::Unexpected{record.error()};
    if (!trim(rest).empty()) return common::Unexpected{fmt::format("unexpected text after the message: {}", rest)};
    console.records.push_back({std::move(*record), {}, line_number});
    // Remembered by the caller between calls, so that the rows that follow can be compared with
    // the latest log row.
    log_row_indentation = indent;
    return {};
  }
  // With a log row at indentation 2, a check at 4 belongs to it and one at 2 is refused. The empty
  // test must come first: the remembered indentation may stem from an earlier console line, and
  // records.back() below needs a record.
  if (console.records.empty() || indent <= log_row_indentation) {
    return common::Unexpected{
        std::string("a check inside a console line goes under one of its log rows, indented deeper")};
  }
  auto check = parse_check(line, line_number);
  if (!check) return common::Unexpected{check.error()};
  console.records.back().at_arrival.push_back(std::move(*check));
  return {};
}

// A line at no indentation other than the server options.
common::Expected<Step, std::string> parse_step(std::string_view line, std::size_t line_number) {
  Step step;
  step.line_number = line_number;
  step.text = std::string(line);
  if (line.starts_with("] ")) {
    step.kind = Step::Kind::Console;
    step.text = std::string(line.substr(2));
  } else if (line.starts_with("await ")) {
    std::string_view rest;
    auto record = parse_record(line.substr(6), rest);
    if (!record) return common::Unexpected{record.error()};
    auto window = parse_window(rest);
    if (!window) return common::Unexpected{window.error()};
    step.kind = Step::Kind::Await;
    step.awaited = std::move(*record);
    step.window = *window;
  } else {
    auto check = parse_check(line, line_number);
    if (!check) return common::Unexpected{check.error()};
    if (check->kind == Check::Kind::TickBlocked || check->kind == Check::Kind::InFrame) {
      return common::Unexpected{fmt::format("{} goes under a log row of a console line", trim(line))};
    }
    step.kind = Step::Kind::Check;
    step.check = std::move(*check);
  }
  return step;
}

// Reads in binary mode, so carriage returns come through unchanged and are left to trim. An empty
// file gives an empty string, not an error.
common::Expected<std::string, std::string> file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return common::Unexpected{fmt::format("cannot read {}", path.generic_string())};
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

// Writes the pattern in the notation of the scenario file, but with placeholders already replaced
// by their values. A level outside the table prints as "?".
std::string RecordPattern::text() const {
  const auto field = [](const std::string& value) { return value == " " ? std::string("-") : value; };
  std::string_view level_name = "?";
  for (const LevelName& entry : level_names) {
    if (entry.level == level) level_name = entry.name;
  }
  return fmt::format("{} {} {} \"{}\"{}", level_name, field(module_path), field(file), message, prefix ? "*" : "");
}

common::Expected<Scenario, std::string> parse_scenario(std::string_view text, std::string name,
                                                       const ReadInclude& read_include) {
  IncludeChain chain;
  // The scenario itself gets an empty path, so the names of its includes have no parent directory
  // added. The paths handed to read_include are thus relative to the scenario's directory, at any
  // depth of nesting.
  const auto lines = read_lines(text, {}, read_include, chain);
  if (!lines) return common::Unexpected{lines.error()};
  Scenario scenario;
  scenario.name = std::move(name);
  // Lives outside the loop because a log row and the checks under it arrive as separate lines.
  std::size_t log_row_indentation = 0;
  for (const SourceLine& source : *lines) {
    const auto fail = [&](const std::string& why) {
      return common::Unexpected{fmt::format("{}: {}", source.place, why)};
    };
    const std::string_view line = trim(source.text);
    const std::size_t indent = indentation(source.text);
    if (indent > 0) {
      // Rows attach to the latest step only, so an await or a check without indentation ends the
      // console line's block.
      const bool under_console = !scenario.steps.empty() && scenario.steps.back().kind == Step::Kind::Console;
      if (!under_console) return fail("an indented row belongs under a console line (\"] ...\")");
      const auto added = add_console_row(scenario.steps.back(), line, indent, source.line_number, log_row_indentation);
      if (!added) return fail(added.error());
    } else if (line.starts_with("server ") || line == "server") {
      if (!scenario.steps.empty()) return fail("the server options come before the first step");
      // Skips the six letters of "server", which also works for the bare word and then adds
      // nothing. Several server lines add up in the order they are written.
      for (std::string& word : words_of(line.substr(6))) scenario.server_options.push_back(std::move(word));
    } else {
      auto step = parse_step(line, source.line_number);
      if (!step) return fail(step.error());
      scenario.steps.push_back(std::move(*step));
    }
  }
  return scenario;
}

common::Expected<Scenario, std::string> read_scenario(const std::filesystem::path& path) {
  const auto text = file_text(path);
  if (!text) return common::Unexpected{text.error()};
  // Captures path by reference, which is sound because parse_scenario uses the callback only
  // during the call below.
  const auto read_include = [&](const std::filesystem::path& include) {
    return file_text((path.parent_path() / include).lexically_normal());
  };
  // The stem drops both directory and extension: "scenarios/x.scenario" is named "x".
  auto scenario = parse_scenario(*text, path.stem().string(), read_include);
  if (!scenario) return common::Unexpected{fmt::format("{}: {}", path.generic_string(), scenario.error())};
  return scenario;
}

}  // namespace sim
