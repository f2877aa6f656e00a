#include "velloc/wrappers/concommands.h"

#include <cstring>
#include <string_view>

#include "velloc/text.h"

namespace velloc {

CommandArgs CommandArgs::from_engine(const EngineCommandArgs* engine_args) {
  if (engine_args == nullptr) return {};
  EngineCommandArgs copy;
  std::memcpy(&copy, engine_args, sizeof copy);
  if (copy.has_command == 0) return {};

  const auto* nul = static_cast<const char*>(std::memchr(copy.line, '\0', sizeof copy.line));
  const std::size_t length = nul == nullptr ? sizeof copy.line : static_cast<std::size_t>(nul - copy.line);
  std::vector<std::string> words = split_whitespace(from_utf8_lossy(std::string_view(copy.line, length)));
  if (words.empty()) return {};
  CommandArgs parsed;
  parsed.command = std::move(words.front());
  parsed.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  return parsed;
}

const CommandArgs& LazyCommandArgs::converted() {
  if (!converted_) converted_ = CommandArgs::from_engine(engine_args_);
  return *converted_;
}

}  // namespace velloc
