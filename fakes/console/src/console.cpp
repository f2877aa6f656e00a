#include "fakes/console.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "velloc/text.h"
#include "velloc/wrappers/concommands.h"

namespace fakes {
namespace {

// Addresses the engine lends as its two ConVar virtual tables.
constexpr std::uint64_t convar_vtable[4]{};
// A separate object from the first table, so the two have different addresses. Registration
// compares those addresses and does not read the contents.
constexpr std::uint64_t convar_vtable2[4]{};

// Building a string_view from a null pointer is undefined, so null becomes an empty view here.
std::string_view text_or_empty(const char* text) { return text == nullptr ? std::string_view() : text; }

// Returns a view into the argument, which must outlive it. For "  say hi \n" the first kept index
// is 2 and the last 7, giving 6 characters; text of blanks alone gives an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The command's name: a trimmed line up to its first blank.
std::string_view command_name(std::string_view trimmed) {
  return trimmed.substr(0, std::min(trimmed.find_first_of(" \t"), trimmed.size()));
}

// Points at an object owned by State's storage; the entry itself owns nothing.
struct ConVarEntry {
  ConVarObject* object;
};
struct CommandEntry {
  ConCommandObject* object;
};
struct HostCommandEntry {
  std::string help;
  Console::HostCommand run;
};
using Entry = std::variant<ConVarEntry, CommandEntry, HostCommandEntry>;

// The value as the engine keeps it: text, float and integer, after bounds.
struct ParsedValue {
  std::string text;
  float as_float;
  std::int32_t as_int;
};

// Converting NaN or an out-of-range float to an integer is undefined, so those cases are settled
// first. The largest int32 rounds up to 2147483648 as a float, which is why the comparison
// includes equality. 3e9 gives 2147483647, and -1.9 is truncated to -1.
std::int32_t saturating_int(float value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (value >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(value);
}

// Text that is not a number parses as 0 and is then held to the bounds. The text is rewritten only
// when a bound applies: "1.50" within bounds stays as typed, while "50" with a maximum of 10 takes
// its text, float and integer from 10. NaN passes both comparisons, keeps its text and gets
// integer 0.
ParsedValue parse_value(const ConVarObject& convar, std::string text) {
  float number = std::strtof(text.c_str(), nullptr);
  if (convar.use_min && number < convar.min_value) {
    number = convar.min_value;
    text = fmt::format("{}", number);
  }
  if (convar.use_max && number > convar.max_value) {
    number = convar.max_value;
    text = fmt::format("{}", number);
  }
  return {std::move(text), number, saturating_int(number)};
}

}  // namespace

struct Console::State {
  mutable std::mutex mutex;
  std::map<std::string, Entry, std::less<>> entries;
  // Storage handed to the plugin lives until the process ends. Each object
  // is an allocation of its own, so a sanitizer sees any access beyond it.
  std::deque<std::unique_ptr<ConVarObject>> convars;
  std::deque<std::unique_ptr<ConCommandObject>> commands;
  // Each variable's current value text, as the engine keeps it: one copy,
  // freed when it is replaced, so a sanitizer sees any read of an old one.
  std::map<const ConVarObject*, std::unique_ptr<char[]>> values;
  Output output;
  velloc::EngineFunctions engine_functions{};

  // Gives the variable its new value and hands back the replaced text.
  std::unique_ptr<char[]> replace_value(ConVarObject& convar, const ParsedValue& value) {
    // The array starts zeroed, so the one extra byte is the terminator.
    auto text = std::make_unique<char[]>(value.text.size() + 1);
    std::memcpy(text.get(), value.text.data(), value.text.size());
    convar.value_text = text.get();
    convar.value_float = value.as_float;
    convar.value_int = value.as_int;
    std::lock_guard lock(mutex);
    // Moving the unique_ptr leaves the characters where value_text points. The caller receives the
    // old buffer, null the first time, and decides how long it lives.
    return std::exchange(values[&convar], std::move(text));
  }

  const Entry* find(std::string_view name) const {
    std::lock_guard lock(mutex);
    const auto found = entries.find(name);
    return found == entries.end() ? nullptr : &found->second;
  }

  // False when the name is taken; the first registration stays.
  bool add(std::string name, Entry entry) {
    std::lock_guard lock(mutex);
    return entries.emplace(std::move(name), std::move(entry)).second;
  }

  void write(std::string_view line) const {
    // An empty Output means stdout, flushed after the line so that it appears at once.
    if (output) return output(line);
    const std::string text = std::string(line) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  void print_variable(std::string_view name, const ConVarObject& convar) const {
    write(fmt::format("\"{}\" = \"{}\" (default \"{}\")", name, text_or_empty(convar.value_text),
                      text_or_empty(convar.default_value)));
    if (!text_or_empty(convar.help).empty()) write(fmt::format(" - {}", convar.help));
  }

  void set_variable(ConVarObject& convar, std::string_view value) {
    // Strips one surrounding pair of quotes. The length check keeps a lone quote from counting as
    // both ends.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    const ParsedValue parsed = parse_value(convar, std::string(value));
    // Compares after the bounds are applied: with a maximum of 10 already in place, setting 50
    // changes nothing and calls nobody. The comparison is by text, so going from "1" to "1.0" is a
    // change.
    if (std::string_view(parsed.text) == text_or_empty(convar.value_text)) return;
    // Must be read before replace_value overwrites it.
    const float old_float = convar.value_float;
    // The callback's old value lives until the callback returns, no longer.
    const std::unique_ptr<char[]> old_text = replace_value(convar, parsed);
    // Called after the new value is stored and with the mutex released, so the callback may use
    // the console itself.
    if (convar.change_callback != nullptr) convar.change_callback(&convar, old_text.get(), old_float);
  }

  void run_command(const ConCommandObject& command, std::string_view line) const {
    if (command.callback == nullptr) return write(fmt::format("\"{}\" has no callback", command.name));
    // On the heap at its exact size, so a sanitizer sees any access beyond it.
    auto args = std::make_unique<velloc::EngineCommandArgs>();
    // make_unique zeroed the record, so the bytes after the copied line already terminate it.
    args->has_command = 1;
    // Cut to the buffer as the engine does, keeping room for the NUL.
    const std::size_t length = std::min(line.size(), sizeof args->line - 1);
    std::memcpy(args->line, line.data(), length);
    command.callback(args.get());
  }

  void help(const std::vector<std::string>& args) const {
    if (args.empty()) {
      std::vector<std::string> lines;
      {
        // Copies the names under the lock and writes them after releasing it, because the output
        // function may call back into the console. The map's order makes the list sorted.
        std::lock_guard lock(mutex);
        for (const auto& [name, entry] : entries) lines.push_back(fmt::format("  {}", name));
      }
      write("registered commands and variables (help NAME shows one's help text):");
      for (const std::string& line : lines) write(line);
      return;
    }
    for (const std::string& name : args) {
      // Takes the mutex itself, so it must not be held here. No text means an unknown name; an
      // empty text means a known name without help.
      const std::optional<std::string> text = Console::instance().help_text(name);
      if (!text) {
        write(fmt::format("help: \"{}\" is not a registered command or variable", name));
      } else if (text->empty()) {
        write(fmt::format("{} has no help text", name));
      } else {
        write(fmt::format("{} - {}", name, *text));
      }
    }
  }

  // What the host and the engine lend the plugin. Nothing may unwind into it.

  static State& of_console() { return *Console::instance().state_; }

  // The caller gets a plain pointer while State keeps ownership, so the caller must not free it.
  // An unknown kind and a failed allocation both return null.
  static void* PLATFORM_MSABI create_object(std::int32_t kind) noexcept {
    try {
      State& state = of_console();
      std::lock_guard lock(state.mutex);
      switch (kind) {
        case static_cast<std::int32_t>(velloc::ObjectKind::ConCommand):
          return state.commands.emplace_back(std::make_unique<ConCommandObject>()).get();
        case static_cast<std::int32_t>(velloc::ObjectKind::ConVar):
          return state.convars.emplace_back(std::make_unique<ConVarObject>()).get();
        default: return nullptr;
      }
    } catch (...) {
      return nullptr;
    }
  }

  static void PLATFORM_MSABI concommand_constructor(void* object, const char* name, velloc::CommandCallback callback,
                                                    const char* help, std::int32_t flags, void* reserved) noexcept {
    try {
      State& state = of_console();
      // The object must come from create_object with the ConCommand kind. It is filled before its
      // name is added, so a lookup cannot find a half-filled command. If the name is taken, the
      // object stays filled but the table keeps the first one.
      auto* command = static_cast<ConCommandObject*>(object);
      *command = {name, help, callback, flags, 1, reserved};
      if (!state.add(std::string(text_or_empty(name)), CommandEntry{command})) {
        state.write(fmt::format("\"{}\" is already registered", text_or_empty(name)));
      }
    } catch (...) {
      // Out of memory: the command is not in the table.
    }
  }

  static void PLATFORM_MSABI convar_malloc(void* area, std::int32_t first, std::int32_t second) noexcept {
    // The marker written here is what convar_register checks, so this call has to come before
    // registration.
    const ConVarArea prepared{convar_area_prepared, first, second, 0};
    std::memcpy(area, &prepared, sizeof prepared);
  }

  static void PLATFORM_MSABI convar_register(void* object, const char* name, const char* default_value,
                                             std::int32_t flags, const char* help, bool use_min, float min_value,
                                             bool use_max, float max_value,
                                             velloc::ChangeCallback change_callback) noexcept {
    try {
      State& state = of_console();
      auto& convar = *static_cast<ConVarObject*>(object);
      // Both table addresses must be stamped and the area prepared beforehand; otherwise nothing
      // is stored and the name stays free.
      if (convar.vtable != convar_vtable || convar.vtable_2 != convar_vtable2 ||
          convar.engine_area.prepared != convar_area_prepared) {
        return state.write(fmt::format("ConVar \"{}\" was not prepared for registration", text_or_empty(name)));
      }
      convar.name = name;
      convar.default_value = default_value;
      convar.flags = flags;
      convar.help = help;
      convar.use_min = use_min;
      convar.min_value = min_value;
      convar.use_max = use_max;
      convar.max_value = max_value;
      convar.change_callback = change_callback;
      // Needs the bounds set above, since the default is held to them too: default "0" with a
      // minimum of 1 starts at 1, while default_value still says "0". The change callback is not
      // called for this first value.
      state.replace_value(convar, parse_value(convar, std::string(text_or_empty(default_value))));
      // Comes last, so the variable can be found only once it has a value. With a taken name,
      // registered stays 0.
      if (!state.add(std::string(text_or_empty(name)), ConVarEntry{&convar})) {
        return state.write(fmt::format("\"{}\" is already registered", text_or_empty(name)));
      }
      convar.registered = 1;
    } catch (...) {
      // Out of memory: the variable is not in the table.
    }
  }
};

Console::Console() : state_(new State) {
  state_->engine_functions = {&State::concommand_constructor, &State::convar_malloc, &State::convar_register,
                              convar_vtable, convar_vtable2};
  // Works on state_ directly. Calling instance() here would re-enter the initialization that is
  // still running this constructor.
  add_host_command("help", "help NAME shows the help text of NAME; help alone lists every registered name",
                   [this](const std::vector<std::string>& args) { state_->help(args); });
}

Console& Console::instance() {
  // Built on the first call; the language makes concurrent first calls wait for it.
  static Console* const console = new Console;  // outlives every plugin thread
  return *console;
}

velloc::CreateObjectFn Console::create_object() noexcept { return &State::create_object; }

const velloc::EngineFunctions& Console::engine_functions() const noexcept { return state_->engine_functions; }

void Console::set_output(Output output) { state_->output = std::move(output); }

void Console::write(std::string_view line) const { state_->write(line); }

void Console::add_host_command(std::string name, std::string help, HostCommand command) {
  // name is copied into the table, not moved, because the message below still needs it.
  if (!state_->add(name, HostCommandEntry{std::move(help), std::move(command)})) {
    state_->write(fmt::format("\"{}\" is already registered", name));
  }
}

void Console::execute(std::string_view line) {
  const std::string_view trimmed = trim(line);
  if (trimmed.empty()) return;
  const std::string_view name = command_name(trimmed);
  const std::string_view rest = trim(trimmed.substr(name.size()));

  const Entry* entry = state_->find(name);
  if (entry == nullptr) return state_->write(fmt::format("Unknown command \"{}\"", name));
  if (const auto* host = std::get_if<HostCommandEntry>(entry)) {
    return host->run(velloc::split_whitespace(velloc::from_utf8_lossy(rest)));
  }
  if (const auto* command = std::get_if<CommandEntry>(entry)) return state_->run_command(*command->object, trimmed);
  ConVarObject& convar = *std::get<ConVarEntry>(*entry).object;
  if (rest.empty()) return state_->print_variable(name, convar);
  state_->set_variable(convar, rest);
}

bool Console::runs_registration(std::string_view line) const {
  const Entry* entry = state_->find(command_name(trim(line)));
  return entry != nullptr && !std::holds_alternative<HostCommandEntry>(*entry);
}

const ConVarObject* Console::find_convar(std::string_view name) const {
  const Entry* entry = state_->find(name);
  // An unknown name and a name of another kind both give null.
  const auto* convar = entry == nullptr ? nullptr : std::get_if<ConVarEntry>(entry);
  return convar == nullptr ? nullptr : convar->object;
}

const ConCommandObject* Console::find_concommand(std::string_view name) const {
  const Entry* entry = state_->find(name);
  const auto* command = entry == nullptr ? nullptr : std::get_if<CommandEntry>(entry);
  return command == nullptr ? nullptr : command->object;
}

// Nothing for an unknown name, but an empty string for a registered one whose help is null, so
// callers can tell the two apart.
std::optional<std::string> Console::help_text(std::string_view name) const {
  const Entry* entry = state_->find(name);
  if (entry == nullptr) return std::nullopt;
  if (const auto* host = std::get_if<HostCommandEntry>(entry)) return host->help;
  if (const auto* command = std::get_if<CommandEntry>(entry)) return std::string(text_or_empty(command->object->help));
  return std::string(text_or_empty(std::get<ConVarEntry>(*entry).object->help));
}

}  // namespace fakes
