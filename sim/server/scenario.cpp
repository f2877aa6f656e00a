/*
 * Parses a scenario text into steps and plays them against a running server, comparing the log
 * records with what the text expects. parse_scenario builds console, await and check steps; a Run
 * walks them on the calling thread, while on_record receives records on whichever thread logs
 * them, so state the two share sits under one mutex. Records logged by the calling thread during a
 * console line are held against that line's rows, and others wait in a queue for a later await.
 * Failures are gathered instead of ending the run, and run_scenario gives true when there were
 * none.
 */
#include "scenario.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "server.h"
#include "velloc/text.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

// The longest an await waits for its record; a record that is already queued ends the wait at
// once.
constexpr auto await_timeout = 20s;
// A tick must stay unfinished this long to count as blocked, so each passing check of that kind
// costs the full 300 ms.
constexpr auto blocked_tick_window = 300ms;
// Far longer than a free game thread needs for a tick, so running out of it means the thread is
// stuck.
constexpr auto game_thread_timeout = 5s;

struct LevelName {
  std::string_view name;
  std::int32_t level;
};
// The names as scenarios write them, in capitals, with the host's numbers. Severity grows with the
// number, which lets the code test for a warning or error with level >= 3.
constexpr LevelName level_names[] = {{"ERROR", 4}, {"WARN", 3}, {"INFO", 2}, {"DEBUG", 1}, {"TRACE", 0}};

std::optional<std::int32_t> level_of(std::string_view name) {
  for (const LevelName& entry : level_names) {
    if (entry.name == name) return entry.level;
  }
  return std::nullopt;
}

std::vector<std::string> words_of(std::string_view text) { return velloc::split_whitespace(text); }

// Counts a tab as one column like a space, so rows that are compared for depth should not mix the
// two.
std::size_t indentation(std::string_view line) {
  std::size_t count = 0;
  while (count < line.size() && (line[count] == ' ' || line[count] == '\t')) ++count;
  return count;
}

// Also drops a trailing carriage return, so scenario files with Windows line ends parse alike. A
// text of blanks alone gives an empty view, since end stops at first.
std::string_view trim(std::string_view text) {
  const std::size_t first = indentation(text);
  std::size_t end = text.size();
  while (end > first && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return text.substr(first, end - first);
}

// The log writes a single space where a record has no module or file; a scenario writes "-" for
// it, as a space would be lost when the words are split.
std::string record_field(std::string_view word) { return word == "-" ? std::string(" ") : std::string(word); }

// The server module's file name carries the platform's library prefix.
std::string with_server_file_name(std::string_view message) {
#if defined(_WIN32)
  constexpr std::string_view server_file = "server.dll";
#else
  constexpr std::string_view server_file = "libserver.dll";
#endif
  constexpr std::string_view placeholder = "{server.dll}";
  std::string text(message);
  for (std::size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
    text.replace(at, placeholder.size(), server_file);
    // Goes on after the inserted name, so the search does not look at replaced text again.
    at += server_file.size();
  }
  return text;
}

// LEVEL MODULE FILE "MESSAGE"[*], and what follows the message.
common::Expected<RecordPattern, std::string> parse_record(std::string_view text, std::string_view& rest) {
  // The message runs from the first quote to the last, so it may hold quotes itself: in INFO a b
  // "say "hi"" the message is say "hi". Text after the message must therefore hold no quote.
  const std::size_t open = text.find('"');
  const std::size_t close = text.rfind('"');
  // A single quote is found by both searches, which makes close equal to open.
  if (open == std::string_view::npos || close == open) {
    return common::Unexpected{std::string("a record is LEVEL MODULE FILE \"MESSAGE\"")};
  }
  const std::vector<std::string> fields = words_of(text.substr(0, open));
  if (fields.size() != 3) return common::Unexpected{std::string("a record is LEVEL MODULE FILE \"MESSAGE\"")};
  const auto level = level_of(fields[0]);
  if (!level) return common::Unexpected{fmt::format("unknown level {}", fields[0])};
  RecordPattern pattern{*level, record_field(fields[1]), record_field(fields[2]),
                        with_server_file_name(text.substr(open + 1, close - open - 1))};
  // What follows is left to the caller: an await may have a time bound there, while log rows and
  // "no" checks accept only blanks.
  rest = text.substr(close + 1);
  // An asterisk right behind the closing quote makes the message a prefix to match, for messages
  // that end in something changing.
  if (rest.starts_with('*')) {
    pattern.prefix = true;
    rest.remove_prefix(1);
  }
  return pattern;
}

common::Expected<std::vector<Condition>, std::string> parse_conditions(const std::vector<std::string>& words,
                                                                       std::size_t from) {
  std::vector<Condition> conditions;
  for (std::size_t i = from; i < words.size(); ++i) {
    // Splits at the first relation sign, so the value may contain others: name=a=b has the key
    // name and the value a=b. A missing key is refused, an empty value is not.
    const std::size_t at = words[i].find_first_of("=<>");
    if (at == std::string::npos || at == 0) return common::Unexpected{fmt::format("not KEY=VALUE: {}", words[i])};
    conditions.push_back({words[i].substr(0, at), words[i][at], words[i].substr(at + 1)});
  }
  return conditions;
}

// Turns one trimmed, non-empty line into a check, for a step of its own or a row under a log row.
// The text is kept whole because failures quote it.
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
    // Conditions start at the third word, after "slot" and the number. Keys are not checked here;
    // an unknown one fails when the check runs.
    auto conditions = parse_conditions(words, 2);
    if (!conditions) return common::Unexpected{conditions.error()};
    check.kind = Check::Kind::Slot;
    check.first = *slot;
    check.conditions = std::move(*conditions);
  } else if (kind == "free" && words.size() == 2) {
    // "free 4" has no dots: substr then takes the whole word and last equals first. "free 4..7"
    // gives 4 and 7, both ends included.
    const std::size_t dots = words[1].find("..");
    const auto first = parse<std::size_t>(std::string_view(words[1]).substr(0, dots));
    const auto last =
        dots == std::string::npos ? first : parse<std::size_t>(std::string_view(words[1]).substr(dots + 2));
    // Rejects a reversed range such as 7..4, which would otherwise check no slot and pass.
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
  } else if (kind == "no") {
    std::string_view rest;
    // Skips the two letters of "no" and parses the rest like a log row.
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
  // No bound is a valid result, distinct from an error: the inner optional is empty.
  if (words.empty()) return std::optional<TimeWindow>();
  const std::size_t dots = words[0].find("..");
  const auto min =
      dots == std::string::npos ? std::nullopt : parse<std::uint64_t>(std::string_view(words[0]).substr(0, dots));
  const auto max =
      dots == std::string::npos ? std::nullopt : parse<std::uint64_t>(std::string_view(words[0]).substr(dots + 2));
  // The module kinds by number, the same ones under which run_await asks the host for its last
  // report.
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

}  // namespace

// Writes the pattern back as a scenario line would have it, "-" for a blank field included, so
// that failures can be compared with the file or copied into it.
std::string RecordPattern::text() const {
  const auto field = [](const std::string& value) { return value == " " ? std::string("-") : value; };
  std::string_view level_name = "?";
  for (const LevelName& entry : level_names) {
    if (entry.level == level) level_name = entry.name;
  }
  return fmt::format("{} {} {} \"{}\"{}", level_name, field(module_path), field(file), message, prefix ? "*" : "");
}

// Reads line by line and stops at the first error, which names its line. Indentation decides the
// structure: a flush line is a step or the server options, an indented one belongs to the console
// step directly before it.
common::Expected<Scenario, std::string> parse_scenario(std::string_view text, std::string name) {
  Scenario scenario;
  scenario.name = std::move(name);
  std::size_t line_number = 0;
  std::size_t log_row_indentation = 0;
  const auto fail = [&](const std::string& why) {
    return common::Unexpected{fmt::format("line {}: {}", line_number, why)};
  };
  while (!text.empty()) {
    // find gives npos on a last line without a line break; the limit makes end the end of the
    // text, and the one below keeps remove_prefix within it.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view raw = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    ++line_number;
    const std::string_view line = trim(raw);
    // Skipped lines have already been counted, so the numbers in messages match the file.
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t indent = indentation(raw);
    // Points at the last step if it is a console line. The pointer is taken anew for each line,
    // because push_back can move the steps.
    Step* console =
        !scenario.steps.empty() && scenario.steps.back().kind == Step::Kind::Console ? &scenario.steps.back() : nullptr;

    if (indent > 0) {
      if (console == nullptr) return fail("an indented row belongs under a console line (\"] ...\")");
      if (line == "...") {
        console->more_records = true;
        continue;
      }
      if (line.starts_with("log ")) {
        // The dots allow further records after the listed ones, so a row behind them could not be
        // placed.
        if (console->more_records) return fail("log rows come before \"...\"");
        std::string_view rest;
        auto record = parse_record(line.substr(4), rest);
        if (!record) return fail(record.error());
        if (!trim(rest).empty()) return fail(fmt::format("unexpected text after the message: {}", rest));
        console->records.push_back({std::move(*record), {}, line_number});
        // Remembered for the rows below: with the log row at 2 columns, a check at 4 belongs to it
        // and one at 2 is refused.
        log_row_indentation = indent;
        continue;
      }
      if (console->records.empty() || indent <= log_row_indentation) {
        return fail("a check inside a console line goes under one of its log rows, indented deeper");
      }
      auto check = parse_check(line, line_number);
      if (!check) return fail(check.error());
      console->records.back().at_arrival.push_back(std::move(*check));
      continue;
    }

    Step step;
    step.line_number = line_number;
    step.text = std::string(line);
    if (line.starts_with("server ") || line == "server") {
      // The options are needed to load the server, before a step can run. Several server lines add
      // up.
      if (!scenario.steps.empty()) return fail("the server options come before the first step");
      for (std::string& word : words_of(line.substr(6))) scenario.server_options.push_back(std::move(word));
      continue;
    }
    if (line.starts_with("] ")) {
      step.kind = Step::Kind::Console;
      step.text = std::string(line.substr(2));
    } else if (line.starts_with("await ")) {
      std::string_view rest;
      auto record = parse_record(line.substr(6), rest);
      if (!record) return fail(record.error());
      auto window = parse_window(rest);
      if (!window) return fail(window.error());
      step.kind = Step::Kind::Await;
      step.awaited = std::move(*record);
      step.window = *window;
    } else {
      auto check = parse_check(line, line_number);
      if (!check) return fail(check.error());
      // A tick can only be held up while the plugin is inside a console line, so this check has no
      // meaning as a step of its own.
      if (check->kind == Check::Kind::TickBlocked) return fail("tick blocked goes under a log row of a console line");
      step.kind = Step::Kind::Check;
      step.check = std::move(*check);
    }
    scenario.steps.push_back(std::move(step));
  }
  return scenario;
}

namespace {

bool matches(const RecordPattern& pattern, const fakes::LogLine& line) {
  // Level, module and file must be equal; the asterisk loosens the message alone.
  if (pattern.level != line.level || pattern.module_path != line.module_path || pattern.file != line.file) return false;
  return pattern.prefix ? line.message.starts_with(pattern.message) : line.message == pattern.message;
}

std::string record_text(const fakes::LogLine& line) {
  RecordPattern as_pattern{line.level, line.module_path, line.file, line.message};
  return as_pattern.text();
}

// Reads up to the first zero byte; a tag that fills its 16 bytes has no terminator and is taken
// whole.
std::string tag_text(const std::array<std::uint8_t, 16>& tag) {
  std::string text;
  for (const std::uint8_t byte : tag) {
    if (byte == 0) break;
    text += static_cast<char>(byte);
  }
  return text;
}

bool compare_number(std::int64_t actual, const Condition& condition) {
  // A value that is not a number makes the condition fail and does not end the run.
  const auto expected = parse<std::int64_t>(condition.value);
  if (!expected) return false;
  switch (condition.relation) {
    case '=': return actual == *expected;
    case '<': return actual < *expected;
    case '>': return actual > *expected;
    default: return false;
  }
}

// Plays one scenario. The thread that calls run executes the steps; on_record may be entered from
// that thread or others at the same time. The mutex is not recursive and is taken by fail and
// count_check, so neither may be called while it is held.
class Run {
 public:
  Run(const Scenario& scenario, Server& server) : scenario_(scenario), server_(server) {
    // Keyed by the check's address within the scenario, so the scenario must stay alive and
    // unchanged during the run. Registering the checks up front lets a record count against a "no"
    // check that comes later.
    const auto note_check = [this](const Check& check) {
      if (check.kind == Check::Kind::NoRecord) no_record_logged_.emplace(&check, false);
    };
    for (const Step& step : scenario_.steps) {
      // Collected in order before the run, so that on_record can tell whether a record is still
      // wanted by a later await.
      if (step.kind == Step::Kind::Await) awaits_.push_back(&step.awaited);
      if (step.kind == Step::Kind::Check) note_check(step.check);
      for (const ExpectedRecord& record : step.records) {
        for (const Check& check : record.at_arrival) note_check(check);
      }
    }
  }

  bool run() {
    // From here on records are judged; anything logged earlier is not seen by the scenario.
    server_.set_listener([this](const fakes::LogLine& line) { on_record(line); });
    for (const Step& step : scenario_.steps) {
      switch (step.kind) {
        case Step::Kind::Console: run_console(step); break;
        case Step::Kind::Await: run_await(step); break;
        case Step::Kind::Check: run_check(step.check); break;
      }
    }
    // The final checks run while the listener is still set, so records logged during them are
    // examined too.
    close();
    server_.set_listener(nullptr);
    const std::size_t failed = failures_.size();
    server_.terminal().line(
        failed == 0 ? fmt::format("scenario {}: passed, {} checks", scenario_.name, checks_)
                    : fmt::format("scenario {}: FAILED, {} problems in {} checks:", scenario_.name, failed, checks_));
    for (const std::string& failure : failures_) server_.terminal().line("  " + failure);
    return failed == 0;
  }

 private:
  void fail(std::size_t line_number, const std::string& why) {
    // Line 0: a check of the whole run.
    std::string failure = line_number == 0 ? fmt::format("{}.scenario: {}", scenario_.name, why)
                                           : fmt::format("{}.scenario:{}: {}", scenario_.name, line_number, why);
    server_.terminal().line("FAILED " + failure);
    std::lock_guard lock(mutex_);
    failures_.push_back(std::move(failure));
  }

  void count_check() {
    std::lock_guard lock(mutex_);
    ++checks_;
  }

  // On the logging thread, inside the plugin's call of the host's log.
  void on_record(const fakes::LogLine& line) {
    const std::thread::id thread = std::this_thread::get_id();
    const ExpectedRecord* arrived = nullptr;
    std::optional<std::string> unexpected;
    bool bad_handle = false, no_line = false;
    {
      std::lock_guard lock(mutex_);
      bad_handle = line.plugin_handle != server_.host().plugin_handle();
      no_line = line.file != " " && line.line == 0;
      // Once true it stays true: a "no" check asks about the whole run up to that point, not just
      // the time since the last step.
      for (auto& [check, logged] : no_record_logged_) logged = logged || matches(check->record, line);
      bool accounted = false;  // expected, or already a failure of its console line
      // Only the thread that runs the console line is held to its rows. The game thread may log at
      // the same moment, and its records go on to the queue.
      if (capturing_ && *capturing_ == thread) {
        const Step& step = *console_step_;
        accounted = true;
        if (next_expected_ < step.records.size() && matches(step.records[next_expected_].pattern, line)) {
          // Moves on only on a match. If A and B are expected and X, A, B arrive, X is one failure
          // and A and B still match.
          arrived = &step.records[next_expected_++];
        } else if (next_expected_ < step.records.size() || !step.more_records) {
          unexpected = next_expected_ < step.records.size()
                           ? fmt::format("logged {} where {} was expected", record_text(line),
                                         step.records[next_expected_].pattern.text())
                           : fmt::format("logged {} after its expected records", record_text(line));
        }
      }
      // Kept only while an await to come may claim it: a record it matches,
      // or a warning or error, unexpected unless an await claims it.
      const bool awaited = std::any_of(awaits_.begin() + static_cast<std::ptrdiff_t>(awaits_done_), awaits_.end(),
                                       [&](const RecordPattern* pattern) { return matches(*pattern, line); });
      if (!accounted && (awaited || line.level >= 3)) unclaimed_.push_back(line);
    }
    // Wakes an await in progress, which then searches the queue again.
    changed_.notify_all();
    if (bad_handle) fail(0, fmt::format("{} carries the plugin handle {}", record_text(line), line.plugin_handle));
    if (no_line) fail(0, fmt::format("{} names a file but no line", record_text(line)));
    // Reading console_step_ without the lock works here: the record came from the thread that set
    // it, which is still inside the console line.
    if (unexpected) fail(console_step_->line_number, *unexpected);
    if (arrived) {
      count_check();
      // Runs inside the plugin's log call, which does not return until the checks are done. They
      // thus see the game as it is at this point in the middle of the command.
      for (const Check& check : arrived->at_arrival) run_check(check);
    }
  }

  void run_console(const Step& step) {
    server_.terminal().echo(step.text);
    {
      // Set before the line runs, as its first record may come at once.
      std::lock_guard lock(mutex_);
      capturing_ = std::this_thread::get_id();
      console_step_ = &step;
      next_expected_ = 0;
    }
    server_.execute(step.text);
    std::size_t logged = 0;
    {
      std::lock_guard lock(mutex_);
      // Ended before the missing rows are reported, so what this thread logs later is no longer
      // held against this line.
      capturing_.reset();
      logged = next_expected_;
    }
    // With three rows and two matched, next_expected_ is 2 and the third is reported under its own
    // line number.
    for (std::size_t i = logged; i < step.records.size(); ++i) {
      fail(step.records[i].line_number, fmt::format("not logged: {}", step.records[i].pattern.text()));
    }
    // The line has returned and with it whatever held the game thread, so the ticks posted during
    // it should now finish. Waiting here also keeps them from running into the next step.
    for (const auto& [line_number, tick] : blocked_ticks_) {
      if (!tick->wait_for(game_thread_timeout))
        fail(line_number, "the blocked tick did not run once the line returned");
    }
    blocked_ticks_.clear();
  }

  void run_await(const Step& step) {
    count_check();
    server_.terminal().note(fmt::format("await {}", step.text.substr(6)));
    std::unique_lock lock(mutex_);
    std::deque<fakes::LogLine>::iterator found;
    // The queue is searched first, so a record that arrived before the await began is found as
    // well. The iterator stays valid afterwards because the lock is held until the erase.
    const bool arrived = changed_.wait_for(lock, await_timeout, [&] {
      found = std::find_if(unclaimed_.begin(), unclaimed_.end(),
                           [&](const fakes::LogLine& line) { return matches(step.awaited, line); });
      return found != unclaimed_.end();
    });
    // Counted on a timeout too, so that on_record stops keeping records for an await that has
    // given up.
    ++awaits_done_;
    if (!arrived) {
      lock.unlock();
      return fail(step.line_number, fmt::format("no {} within {} s", step.awaited.text(), await_timeout.count()));
    }
    // The next await looks after this record only.
    const std::uint64_t timestamp = found->timestamp;
    // Awaits must follow the order of the log. If B and then A are logged while the scenario
    // awaits A and then B, taking A drops B and the second await times out. Dropped warnings and
    // errors are kept for the report at the end.
    for (auto passed = unclaimed_.begin(); passed != found; ++passed) {
      if (passed->level >= 3) unexpected_.push_back(record_text(*passed));
    }
    unclaimed_.erase(unclaimed_.begin(), found + 1);
    lock.unlock();
    if (!step.window) return;
    const auto reported = server_.host().last_report(step.window->module_kind);
    // Signed, so a record older than the report gives a negative time, not a huge one. Report at
    // 1000 and record at 1250 give 250, inside 200..400; without a report the message shows -1.
    const std::int64_t after =
        reported ? static_cast<std::int64_t>(timestamp) - static_cast<std::int64_t>(*reported) : -1;
    if (!reported || after < static_cast<std::int64_t>(step.window->min_ms) ||
        after > static_cast<std::int64_t>(step.window->max_ms)) {
      fail(step.line_number, fmt::format("{} came {} ms after the host's report, outside {}..{} ms",
                                         step.awaited.text(), after, step.window->min_ms, step.window->max_ms));
    }
  }

  void run_check(const Check& check) {
    count_check();
    const auto failed = [&](const std::string& why) {
      fail(check.line_number, fmt::format("{}: {}", check.text, why));
    };
    const fakes::Game& game = server_.game();
    switch (check.kind) {
      case Check::Kind::Slot: {
        // One copy serves the whole check, so its conditions are judged against the same values
        // while the game thread runs on.
        const fakes::ClientSlot slot = *game.slot(check.first);
        for (const Condition& condition : check.conditions) {
          const auto actual = slot_field(slot, condition.key);
          // An unknown key ends the check, while a wrong value is reported and the remaining
          // conditions are still compared.
          if (!actual) return failed(fmt::format("no slot field {}", condition.key));
          // Just these two fields can be compared with < and >; the others are text and accept
          // equality alone.
          const bool numeric = condition.key == "null_cmds" || condition.key == "team";
          const bool ok = numeric ? compare_number(std::stoll(*actual), condition)
                                  : condition.relation == '=' && *actual == condition.value;
          if (!ok) failed(fmt::format("{} is {}", condition.key, *actual));
        }
        return;
      }
      case Check::Kind::Free:
        for (std::size_t slot = check.first; slot <= check.last; ++slot) {
          // A signon state of 0 means that nobody holds the slot.
          if (game.slot(slot)->signon != 0) failed(fmt::format("slot {} holds {}", slot, game.slot(slot)->name));
        }
        return;
      case Check::Kind::Game:
        for (const Condition& condition : check.conditions) {
          const auto actual = game_counter(condition.key);
          if (!actual) return failed(fmt::format("no game counter {}", condition.key));
          if (!compare_number(static_cast<std::int64_t>(*actual), condition)) {
            failed(fmt::format("{} is {}", condition.key, *actual));
          }
        }
        return;
      case Check::Kind::Hooks:
        for (const Condition& condition : check.conditions) {
          // Hooks are either installed or not, so the relation must be =, with yes or no as the
          // value.
          if ((condition.key != "connect" && condition.key != "usercmd") || condition.relation != '=') {
            return failed(fmt::format("no hook {}", condition.key));
          }
          const bool installed = server_.hook(condition.key == "connect" ? HookId::Connect : HookId::Usercmd).installed;
          if ((installed ? "yes" : "no") != condition.value) {
            failed(fmt::format("{} is {}installed", condition.key, installed ? "" : "not "));
          }
        }
        return;
      case Check::Kind::Ticking:
        if (!game_loop_ticks()) failed("the game loop runs no tick");
        return;
      case Check::Kind::TickBlocked: {
        auto tick = server_.loop().post_ticks(1);
        // The tick is expected to start and then hang on a lock the plugin holds during its
        // command. If it finishes within the window, nothing held it. Otherwise the job is kept,
        // and run_console waits for it once the line has returned.
        if (tick->wait_for(blocked_tick_window)) return failed("a tick ran meanwhile");
        blocked_ticks_.emplace_back(check.line_number, std::move(tick));
        return;
      }
      case Check::Kind::NoRecord: {
        bool logged = false;
        {
          std::lock_guard lock(mutex_);
          // on_record updates this map before it runs a row's checks, so a "no" check there takes
          // the arriving record into account.
          logged = no_record_logged_.at(&check);
        }
        if (logged) failed("it was logged");
        return;
      }
    }
  }

  static std::optional<std::string> slot_field(const fakes::ClientSlot& slot, std::string_view key) {
    static constexpr std::string_view signon_names[] = {"None",        "Challenge", "Connected", "New",  "Prespawn",
                                                        "Gettingdata", "Spawn",     "Firstsnap", "Full", "Changelevel"};
    if (key == "name") return slot.name;
    if (key == "team") return fmt::to_string(slot.team);
    if (key == "signon") {
      // The range is tested before the lookup, as the number comes from the game's memory and the
      // table has names for 0 to 9.
      return std::string(slot.signon >= 0 && slot.signon <= 9 ? signon_names[slot.signon] : "Unknown");
    }
    if (key == "bot") return std::string(slot.bot ? "yes" : "no");
    if (key == "player") return std::string(slot.has_player ? "yes" : "no");
    if (key == "client_tag") return tag_text(slot.client_tag);
    // Without a player there is no tag to read; "-" keeps that apart from a player whose tag is
    // empty.
    if (key == "player_tag") return slot.has_player ? tag_text(slot.player_tag) : std::string("-");
    if (key == "null_cmds") return fmt::to_string(slot.has_player ? slot.null_commands : 0);
    return std::nullopt;
  }

  std::optional<std::uint64_t> game_counter(std::string_view key) const {
    const fakes::Game& game = server_.game();
    if (key == "usercmd_calls") return game.usercmd_calls();
    if (key == "connect_calls") return game.connect_calls();
    if (key == "stray_null_commands") return game.stray_null_commands();
    if (key == "script_registrations") return fakes::Host::script_registrations();
    return std::nullopt;
  }

  // A loop ticking on its own shows a few more ticks; one that ticks only
  // when asked runs one.
  bool game_loop_ticks() {
    GameLoop& loop = server_.loop();
    const std::uint64_t calls = server_.game().usercmd_calls();
    if (loop.tick_rate() == 0) {
      // Both conditions matter: the job must finish, and the game's user-command function must
      // really have been called during it.
      return loop.post_ticks(1)->wait_for(game_thread_timeout) && server_.game().usercmd_calls() > calls;
    }
    const std::uint64_t ticks = loop.ticks();
    const auto deadline = std::chrono::steady_clock::now() + game_thread_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // With both counts at 100 this waits for 103 on each. The loop's count alone would also rise
      // if the tick no longer reached the user-command function.
      if (loop.ticks() >= ticks + 3 && server_.game().usercmd_calls() >= calls + 3) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  void close() {
    count_check();
    // Shows that the steps left the game thread able to run, for instance with no lock still held.
    if (!game_loop_ticks()) fail(0, "at the end the game loop runs no tick");
    std::vector<std::string> unexpected;
    {
      std::lock_guard lock(mutex_);
      // Copied out under the lock, since fail takes the same mutex. Warnings and errors still in
      // the queue were claimed by no await and are added.
      unexpected = unexpected_;
      for (const fakes::LogLine& line : unclaimed_) {
        if (line.level >= 3) unexpected.push_back(record_text(line));
      }
    }
    for (const std::string& record : unexpected) fail(0, fmt::format("not expected: {}", record));
  }

  const Scenario& scenario_;
  Server& server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Awaits in their order, and how many have run.
  std::vector<const RecordPattern*> awaits_;
  std::size_t awaits_done_ = 0;
  // Records no console line accounted for that an await may still claim,
  // in their order, and the warnings and errors passed over unclaimed.
  std::deque<fakes::LogLine> unclaimed_;
  std::vector<std::string> unexpected_;
  // Whether each `no` check's record has been logged so far.
  std::map<const Check*, bool> no_record_logged_;
  // Set while a console line runs, and holds the thread whose records belong to it.
  std::optional<std::thread::id> capturing_;
  const Step* console_step_ = nullptr;
  std::size_t next_expected_ = 0;
  // The scenario line of each blocked tick with its job, emptied at the end of the console line
  // that posted them.
  std::vector<std::pair<std::size_t, std::shared_ptr<GameLoop::Job>>> blocked_ticks_;
  std::size_t checks_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace

// The Run lives for this call alone, and run takes its listener off the server before returning.
bool run_scenario(const Scenario& scenario, Server& server) { return Run(scenario, server).run(); }

}  // namespace sim
