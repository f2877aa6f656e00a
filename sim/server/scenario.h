#pragma once

// End-to-end scenarios as data: a script of console lines for the
// simulated server, each with the host-log records it must produce, and
// checks of the game's slots and counters between and during the lines.
//
// One scenario is one file, run in a process of its own (the plugin's state
// is per process). Lines:
//
//   # ...                    a comment
//   server OPTION...         options of the simulated server (before any step)
//   ] CONSOLE LINE           runs the line on the console thread, as a script does
//     log LEVEL MODULE FILE "MESSAGE"
//                            the records that the line logs on its own thread:
//                            exactly these, in this order
//     ...                    after the log rows: the line may log more after them
//       CHECK                under a log row: runs when that record arrives,
//                            inside the call that logs it
//   await LEVEL MODULE FILE "MESSAGE" [MIN..MAX ms after server|engine|client]
//                            a record from any thread, after the previous
//                            await's, within 20 s; its time may be bounded
//                            against the host's latest report of a module
//   no LEVEL MODULE FILE "MESSAGE"
//                            no such record so far
//   CHECK                    a check now
//   include FILE             the lines of FILE in place of this one, each
//                            indented by this line's indentation; FILE is named
//                            from the including file's directory. Rows that
//                            several scenarios share are written once so, in a
//                            NAME.steps file; a failure at an included line
//                            names the include's line
//
// A message ending in "*" after its closing quote matches any text that
// begins with it. FILE and MODULE are "-" for a record that has none. A
// message holds no braces but those of its placeholders, which keep the
// game's facts out of the scenarios:
//   {server.dll}             the server module's file name (libserver.dll
//                            natively)
//   {version}                the plugin's version, as its manifest states it
//   {offset:NAME}            the offset of the plugin's offset-table row NAME
//                            (corvane/offsets/table.h), as the plugin logs
//                            offsets: 0x and lowercase hex
//   {offset_in:BUILD:NAME}   where that row lies in another build of the game
//                            whose rows moved (moved, ambiguous, rebuilt;
//                            fakes/game_builds.h), likewise
//   {ambiguous_copy_offset}  where the ambiguous build holds the second copy
//                            of SomeRunUsercmdFunc's code, likewise
//   {listed_around:NAME}     the function [BEGIN, END) that a mismatched build
//                            of the game lists around that offset
//                            (fakes/game_builds.h), as BEGIN..END
//                            An unknown placeholder or NAME is a parse error.
//
// Checks:
//   slot N KEY=VALUE...      keys: name team signon bot client_tag player_tag
//                            player null_cmds; null_cmds and team also take
//                            > and <
//   free N | free N..M       the slots hold no client
//   game KEY=VALUE...        counters: usercmd_calls connect_calls
//                            stray_null_commands script_registrations (= > <)
//   hooks connect=yes|no usercmd=yes|no
//                            whose first bytes the plugin's hooks have changed
//   ticking                  the game loop still runs ticks
//   tick blocked             (under a log row only) a tick asked for now does
//                            not run until the console line has returned
//   in frame                 (under a log row only) the record was logged on
//                            the game thread, between its ticks
//
// At the end every warn and error record must have been expected, every
// record must carry the host's plugin handle and, with a file, a line, and
// the game loop must still run a tick.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace sim {

class Server;

struct RecordPattern {
  std::int32_t level;
  std::string module_path;
  std::string file;
  std::string message;
  bool prefix = false;  // the message only begins with `message`

  std::string text() const;
};

struct Condition {
  std::string key;
  char relation;  // '=', '<' or '>'
  std::string value;
};

struct Check {
  enum class Kind { Slot, Free, Game, Hooks, Ticking, TickBlocked, InFrame, NoRecord };
  Kind kind;
  std::size_t first = 0;  // Slot, Free
  std::size_t last = 0;   // Free
  std::vector<Condition> conditions;
  RecordPattern record;  // NoRecord
  std::size_t line_number = 0;
  std::string text;
};

struct ExpectedRecord {
  RecordPattern pattern;
  std::vector<Check> at_arrival;
  std::size_t line_number = 0;
};

// A bound on a record's time, against the host's latest report of a module.
struct TimeWindow {
  std::uint64_t min_ms;
  std::uint64_t max_ms;
  std::int32_t module_kind;
};

struct Step {
  enum class Kind { Console, Await, Check };
  Kind kind;
  std::size_t line_number = 0;
  std::string text;
  // Console
  std::vector<ExpectedRecord> records;
  bool more_records = false;
  // Await
  RecordPattern awaited;
  std::optional<TimeWindow> window;
  // Check
  Check check;
};

struct Scenario {
  std::string name;
  std::vector<std::string> server_options;
  std::vector<Step> steps;
};

// The text of an included file, named from the scenario file's directory,
// or why it cannot be read.
using ReadInclude = std::function<common::Expected<std::string, std::string>(const std::filesystem::path& include)>;

// The error names the line: "line 12: ...", and for an included line the
// file and the line in it as well: "line 12: shared.steps: line 3: ...".
common::Expected<Scenario, std::string> parse_scenario(std::string_view text, std::string name,
                                                       const ReadInclude& read_include);

// The scenario in `path` and the files it includes, named by the file's stem;
// the error names the file first: "scenarios/x.scenario: line 12: ...".
common::Expected<Scenario, std::string> read_scenario(const std::filesystem::path& path);

// Runs the scenario on a started server, printing what fails; true when
// every step and every closing check passed.
bool run_scenario(const Scenario& scenario, Server& server);

}  // namespace sim
