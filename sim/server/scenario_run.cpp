// The scenario runner: the steps on a started server, the records checked as
// they arrive on the plugin's threads.

#include "scenario.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "server.h"

namespace sim {
namespace {

using namespace std::chrono_literals;

// Counted from the moment the await's own step starts waiting.
constexpr auto await_timeout = 20s;
// A posted tick that has not run after this long counts as blocked, so a passing check of that
// kind costs the full 300 ms.
constexpr auto blocked_tick_window = 300ms;
constexpr auto game_thread_timeout = 5s;

// Level, module path and file must be equal. The message must be equal too, or only begin with the
// pattern's text when prefix is set. The record's line number is not compared.
bool matches(const RecordPattern& pattern, const fakes::LogLine& line) {
  if (pattern.level != line.level || pattern.module_path != line.module_path || pattern.file != line.file) return false;
  return pattern.prefix ? line.message.starts_with(pattern.message) : line.message == pattern.message;
}

// Goes through RecordPattern so that a logged record and an expected one read alike in a failure
// text.
std::string record_text(const fakes::LogLine& line) {
  RecordPattern as_pattern{line.level, line.module_path, line.file, line.message};
  return as_pattern.text();
}

// The text ends at the first zero byte, or after all 16 bytes when the tag has none.
std::string tag_text(const std::array<std::uint8_t, 16>& tag) {
  std::string text;
  for (const std::uint8_t byte : tag) {
    if (byte == 0) break;
    text += static_cast<char>(byte);
  }
  return text;
}

// A value that is no number, or a relation other than the three here, gives false, so the
// condition counts as failed.
bool compare_number(std::int64_t actual, const Condition& condition) {
  const auto expected = parse<std::int64_t>(condition.value);
  if (!expected) return false;
  switch (condition.relation) {
    case '=': return actual == *expected;
    case '<': return actual < *expected;
    case '>': return actual > *expected;
    default: return false;
  }
}

// Two sides work on this state: the thread that calls run() goes through the steps, and the
// threads that log enter through on_record. mutex_ is not recursive and fail() and count_check()
// take it themselves, so neither may be called with it held.
class Run {
 public:
  Run(const Scenario& scenario, Server& server) : scenario_(scenario), server_(server) {
    // The address of the Check is the key, so the scenario's steps must neither move nor be copied
    // elsewhere while the run lasts. Entering each check here, before the listener is set, lets
    // on_record only flip values and lets run_check find its key with at().
    const auto note_check = [this](const Check& check) {
      if (check.kind == Check::Kind::NoRecord) no_record_logged_.emplace(&check, false);
    };
    for (const Step& step : scenario_.steps) {
      if (step.kind == Step::Kind::Await) awaits_.push_back(&step.awaited);
      if (step.kind == Step::Kind::Check) note_check(step.check);
      for (const ExpectedRecord& record : step.records) {
        for (const Check& check : record.at_arrival) note_check(check);
      }
    }
  }

  // The listener goes in before the first step, so records logged during that step are already
  // seen. It stays in through close(), which still lets the game tick and collects what is logged
  // meanwhile.
  bool run() {
    server_.set_listener([this](const fakes::LogLine& line) { on_record(line); });
    for (const Step& step : scenario_.steps) {
      switch (step.kind) {
        case Step::Kind::Console: run_console(step); break;
        case Step::Kind::Await: run_await(step); break;
        case Step::Kind::Check: run_check(step.check); break;
      }
    }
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
  // Shows the failure at once and keeps it for the summary that run() prints. The lock is taken
  // only for the list, after the terminal has been written.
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
    // Compared with capturing_ below to tell a record of the running console line from one that
    // another thread logs at the same time.
    const std::thread::id thread = std::this_thread::get_id();
    const ExpectedRecord* arrived = nullptr;
    std::optional<std::string> unexpected;
    bool bad_handle = false, no_line = false;
    {
      std::lock_guard lock(mutex_);
      bad_handle = line.plugin_handle != server_.host().plugin_handle();
      no_line = line.file != " " && line.line == 0;
      // Once true, an entry stays true, so a `no` check looks back over the whole run and not just
      // over the step before it.
      for (auto& [check, logged] : no_record_logged_) logged = logged || matches(check->record, line);
      bool accounted = false;  // expected, or already a failure of its console line
      if (capturing_ && *capturing_ == thread) {
        const Step& step = *console_step_;
        accounted = true;
        // Expected records must come in their order. With A and B expected and A, X, B logged, A
        // moves next_expected_ to 1, X is reported as unexpected without moving it, and B still
        // matches. more_records admits further records only after the last expected one has come.
        if (next_expected_ < step.records.size() && matches(step.records[next_expected_].pattern, line)) {
          arrived = &step.records[next_expected_++];
        } else if (next_expected_ < step.records.size() || !step.more_records) {
          // The texts are built here because they read next_expected_ under the lock; the failure
          // itself is raised after the lock is released.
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
    // Wakes run_await before any check at arrival runs, since such a check may take a while.
    changed_.notify_all();
    if (bad_handle) fail(0, fmt::format("{} carries the plugin handle {}", record_text(line), line.plugin_handle));
    if (no_line) fail(0, fmt::format("{} names a file but no line", record_text(line)));
    if (unexpected) fail(console_step_->line_number, *unexpected);
    // The checks run inside the log call, on the thread that logged, so they see the game as it is
    // at that moment. The plugin's call returns only after they are done.
    if (arrived) {
      count_check();
      for (const Check& check : arrived->at_arrival) run_check(check);
    }
  }

  void run_console(const Step& step) {
    server_.terminal().echo(step.text);
    {
      // Set before the line is executed, because on_record reads both as soon as capturing_ names
      // a thread.
      std::lock_guard lock(mutex_);
      console_step_ = &step;
      next_expected_ = 0;
    }
    // The line's records are those logged on the thread that runs it, while
    // it runs.
    server_.execute(step.text, {[this] {
                                  // The thread that runs this callback is the one whose records
                                  // are held against the step.
                                  std::lock_guard lock(mutex_);
                                  capturing_ = std::this_thread::get_id();
                                },
                                [this] {
                                  std::lock_guard lock(mutex_);
                                  capturing_.reset();
                                }});
    std::size_t logged = 0;
    {
      std::lock_guard lock(mutex_);
      // Cleared here as well, so that no later record is counted towards this line whatever the
      // callbacks did.
      capturing_.reset();
      logged = next_expected_;
    }
    // Matching goes strictly in order, so everything from this index on is missing. With three
    // expected records and logged at 1, the second and third are reported, each under its own line
    // number.
    for (std::size_t i = logged; i < step.records.size(); ++i) {
      fail(step.records[i].line_number, fmt::format("not logged: {}", step.records[i].pattern.text()));
    }
    // The game loop ticks again once the line has returned.
    if (!blocked_tick_lines_.empty() && !server_.loop().post_ticks(1)->wait_for(game_thread_timeout)) {
      for (const std::size_t line_number : blocked_tick_lines_) {
        fail(line_number, "the blocked tick did not run once the line returned");
      }
    }
    blocked_tick_lines_.clear();
  }

  // Looks first through the records already kept, so a record that came before this step satisfies
  // the await at once.
  void run_await(const Step& step) {
    count_check();
    // The first six characters are cut off and "await " is put in their place. A shorter text
    // would make substr throw.
    server_.terminal().note(fmt::format("await {}", step.text.substr(6)));
    std::unique_lock lock(mutex_);
    // Points into unclaimed_, where a push by on_record would invalidate it. The lock must
    // therefore stay held from the search until the erase below.
    std::deque<fakes::LogLine>::iterator found;
    const bool arrived = changed_.wait_for(lock, await_timeout, [&] {
      found = std::find_if(unclaimed_.begin(), unclaimed_.end(),
                           [&](const fakes::LogLine& line) { return matches(step.awaited, line); });
      return found != unclaimed_.end();
    });
    // Moved on after the wait, because on_record would otherwise drop the very record awaited. It
    // moves on after a timeout too, so records only this await could claim are no longer kept.
    ++awaits_done_;
    if (!arrived) {
      // fail() takes mutex_ itself.
      lock.unlock();
      return fail(step.line_number, fmt::format("no {} within {} s", step.awaited.text(), await_timeout.count()));
    }
    // The next await looks after this record only.
    const std::uint64_t timestamp = found->timestamp;
    // Records ahead of the match are given up here. With an info A, an error B, the match C and a
    // later D kept, B goes to unexpected_, A is forgotten, C is erased and D stays for the next
    // await.
    for (auto passed = unclaimed_.begin(); passed != found; ++passed) {
      if (passed->level >= 3) unexpected_.push_back(record_text(*passed));
    }
    unclaimed_.erase(unclaimed_.begin(), found + 1);
    lock.unlock();
    if (!step.window) return;
    // The window is measured between the record's own timestamp and the host's latest report of
    // that module, so the time this thread needed to wake up does not count.
    const auto reported = server_.host().last_report(step.window->module_kind);
    // Signed, so that a record older than the report gives a negative number and not a huge one.
    // Without a report the text shows -1 and the step fails whatever the window is.
    const std::int64_t after =
        reported ? static_cast<std::int64_t>(timestamp) - static_cast<std::int64_t>(*reported) : -1;
    if (!reported || after < static_cast<std::int64_t>(step.window->min_ms) ||
        after > static_cast<std::int64_t>(step.window->max_ms)) {
      fail(step.line_number, fmt::format("{} came {} ms after the host's report, outside {}..{} ms",
                                         step.awaited.text(), after, step.window->min_ms, step.window->max_ms));
    }
  }

  // Counts once per check, while each condition can fail on its own, so the summary may name more
  // problems than checks. Called from run() for a step and from on_record for a check at arrival.
  void run_check(const Check& check) {
    count_check();
    const auto failed = [&](const std::string& why) {
      fail(check.line_number, fmt::format("{}: {}", check.text, why));
    };
    const fakes::Game& game = server_.game();
    switch (check.kind) {
      case Check::Kind::Slot: {
        // One copy serves all the conditions.
        const fakes::ClientSlot slot = *game.slot(check.first);
        for (const Condition& condition : check.conditions) {
          const auto actual = slot_field(slot, condition.key);
          if (!actual) return failed(fmt::format("no slot field {}", condition.key));
          // These two compare as numbers and take all three relations. Other fields compare as
          // text and take only '='.
          const bool numeric = condition.key == "null_cmds" || condition.key == "team";
          const bool ok = numeric ? compare_number(std::stoll(*actual), condition)
                                  : condition.relation == '=' && *actual == condition.value;
          if (!ok) failed(fmt::format("{} is {}", condition.key, *actual));
        }
        return;
      }
      case Check::Kind::Free:
        // Both ends belong to the range; a sign-on state of 0 marks a free slot.
        for (std::size_t slot = check.first; slot <= check.last; ++slot) {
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
          if ((condition.key != "connect" && condition.key != "usercmd") || condition.relation != '=') {
            return failed(fmt::format("no hook {}", condition.key));
          }
          const bool installed = server_.hook(condition.key == "connect" ? HookId::Connect : HookId::Usercmd).installed;
          // The wanted value is literally "yes" or "no"; another word fails in either state.
          if ((installed ? "yes" : "no") != condition.value) {
            failed(fmt::format("{} is {}installed", condition.key, installed ? "" : "not "));
          }
        }
        return;
      case Check::Kind::Ticking:
        if (!game_loop_ticks()) failed("the game loop runs no tick");
        return;
      case Check::Kind::TickBlocked: {
        // Passing means the posted tick did not run in the window. The line number is kept so that
        // run_console can confirm the loop ticks again afterwards.
        if (server_.loop().post_ticks(1)->wait_for(blocked_tick_window)) return failed("a tick ran meanwhile");
        blocked_tick_lines_.push_back(check.line_number);
        return;
      }
      case Check::Kind::InFrame:
        // Asks about the current thread, so it tells something about a record only when run at its
        // arrival.
        if (!server_.loop().is_game_thread()) failed("it was logged on another thread");
        return;
      case Check::Kind::NoRecord: {
        bool logged = false;
        {
          std::lock_guard lock(mutex_);
          logged = no_record_logged_.at(&check);
        }
        if (logged) failed("it was logged");
        return;
      }
    }
  }

  // An empty result means the key is unknown, which run_check reports as a failure of its own.
  static std::optional<std::string> slot_field(const fakes::ClientSlot& slot, std::string_view key) {
    static constexpr std::string_view signon_names[] = {"None",        "Challenge", "Connected", "New",  "Prespawn",
                                                        "Gettingdata", "Spawn",     "Firstsnap", "Full", "Changelevel"};
    if (key == "name") return slot.name;
    if (key == "team") return fmt::to_string(slot.team);
    if (key == "signon") {
      // The names are indexed by the state, 0 to 9; 4 gives "Prespawn" and 10 or -1 gives
      // "Unknown".
      return std::string(slot.signon >= 0 && slot.signon <= 9 ? signon_names[slot.signon] : "Unknown");
    }
    if (key == "bot") return std::string(slot.bot ? "yes" : "no");
    if (key == "player") return std::string(slot.has_player ? "yes" : "no");
    if (key == "client_tag") return tag_text(slot.client_tag);
    if (key == "player_tag") return slot.has_player ? tag_text(slot.player_tag) : std::string("-");
    // Without a player it is still the number 0, because run_check passes this text to std::stoll.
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
    // At rate 0 the loop has to be asked, and one tick that calls the user-command function is
    // enough.
    if (loop.tick_rate() == 0) {
      return loop.post_ticks(1)->wait_for(game_thread_timeout) && server_.game().usercmd_calls() > calls;
    }
    const std::uint64_t ticks = loop.ticks();
    const auto deadline = std::chrono::steady_clock::now() + game_thread_timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Both counts must grow: ticks alone would not show that the user-command function runs.
      // From 100 ticks and 90 calls, it takes 103 and 93.
      if (loop.ticks() >= ticks + 3 && server_.game().usercmd_calls() >= calls + 3) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The last check of the run: the loop must still tick, and no record of level 3 or higher may be
  // left that no await claimed. The texts are gathered under the lock and reported after it, since
  // fail() locks.
  void close() {
    count_check();
    if (!game_loop_ticks()) fail(0, "at the end the game loop runs no tick");
    std::vector<std::string> unexpected;
    {
      std::lock_guard lock(mutex_);
      unexpected = unexpected_;
      for (const fakes::LogLine& line : unclaimed_) {
        if (line.level >= 3) unexpected.push_back(record_text(line));
      }
    }
    for (const std::string& record : unexpected) fail(0, fmt::format("not expected: {}", record));
  }

  // awaits_, no_record_logged_ and console_step_ point into it, so it must outlive the run.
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
  // Empty while no console line runs; on_record then treats every record as one for the awaits.
  std::optional<std::thread::id> capturing_;
  // Its records are indexed by next_expected_; the two are set together at the start of each
  // console step.
  const Step* console_step_ = nullptr;
  std::size_t next_expected_ = 0;
  // Line numbers of passed blocked-tick checks, which run_console confirms and clears once its
  // line has returned.
  std::vector<std::size_t> blocked_tick_lines_;
  std::size_t checks_ = 0;
  std::vector<std::string> failures_;
};

}  // namespace

bool run_scenario(const Scenario& scenario, Server& server) { return Run(scenario, server).run(); }

}  // namespace sim
