#pragma once

// Console commands: the engine's command-arguments object, the words it
// holds, and the shape of a command callback.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/abi.h"
#include "velloc/fatal.h"
#include "velloc/wrappers/tessaril.h"

namespace velloc {

// The engine's command-arguments object, owned by the engine and valid only
// during the callback. Only `has_command` and `line` are read; the rest is
// the engine's.
struct EngineCommandArgs {
  static constexpr std::size_t line_capacity = 512;

  std::byte engine_0x000[8];
  std::int64_t has_command;  // 0x008: zero when the object holds no command line
  char line[line_capacity];  // 0x010: the command line, ended by its first NUL if any
  std::byte engine_0x210[1552 - 16 - line_capacity];
};
static_assert(sizeof(EngineCommandArgs) == 1552);
static_assert(offsetof(EngineCommandArgs, has_command) == 8);
static_assert(offsetof(EngineCommandArgs, line) == 16);

// The words of one command invocation.
struct CommandArgs {
  std::string command;            // the first word, or empty
  std::vector<std::string> args;  // the further words, in order

  // Empty for a null object or one without a command line. Invalid UTF-8
  // becomes U+FFFD, and words are split at runs of Unicode whitespace.
  static CommandArgs from_engine(const EngineCommandArgs* engine_args);
};

// A callback's arguments, converted the first time they are read and at
// most once; a callback that never reads them never converts them.
class LazyCommandArgs {
 public:
  explicit LazyCommandArgs(const EngineCommandArgs* engine_args) noexcept : engine_args_(engine_args) {}

  const std::string& command() { return converted().command; }
  const std::vector<std::string>& args() { return converted().args; }

 private:
  const CommandArgs& converted();

  const EngineCommandArgs* engine_args_;
  std::optional<CommandArgs> converted_;
};

// The engine-facing callback for a command whose body takes its lazy
// arguments. A fatal failure in the body ends the call; nothing unwinds
// into the engine.
template <void (*body)(LazyCommandArgs&)>
void PLATFORM_MSABI command_callback(const EngineCommandArgs* engine_args) noexcept {
  contain([&] {
    LazyCommandArgs args(engine_args);
    body(args);
  });
}

}  // namespace velloc
