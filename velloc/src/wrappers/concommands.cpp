#include "velloc/wrappers/concommands.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "velloc/text.h"

namespace velloc {
namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The only White_Space characters below 0x80. Without branches, so that
// counting the words mispredicts nothing.
bool is_ascii_whitespace(char c) {
  return (c == ' ') | (static_cast<unsigned char>(c - '\t') <= static_cast<unsigned char>('\r' - '\t'));
}

// The words of an all-ASCII line, which the lossy conversion leaves as it is:
// the same words as the general split, without its decoding and its copy.
CommandArgs ascii_words(std::string_view line) {
  CommandArgs parsed;
  if (line.empty()) return parsed;
  // Word starts, counted with independent steps that the compiler vectorises.
  std::size_t count = is_ascii_whitespace(line[0]) ? 0 : 1;
  for (std::size_t i = 1; i < line.size(); ++i) {
    count += std::size_t{is_ascii_whitespace(line[i - 1])} & std::size_t{!is_ascii_whitespace(line[i])};
  }
  if (count == 0) return parsed;
  parsed.args.reserve(count - 1);
  std::size_t position = 0;
  for (std::size_t word = 0; word < count; ++word) {
    while (is_ascii_whitespace(line[position])) ++position;
    const std::size_t start = position;
    while (position < line.size() && !is_ascii_whitespace(line[position])) ++position;
    const std::string_view text = line.substr(start, position - start);
    if (word == 0) {
      parsed.command = text;
    } else {
      parsed.args.emplace_back(text);
    }
  }
  return parsed;
}

}  // namespace

CommandArgs CommandArgs::from_engine(const EngineCommandArgs* engine_args) {
  if (engine_args == nullptr) return {};
  EngineCommandArgs copy;
  std::memcpy(&copy, engine_args, sizeof copy);
  if (copy.has_command == 0) return {};

  const auto* nul = static_cast<const char*>(std::memchr(copy.line, '\0', sizeof copy.line));
  const std::size_t length = nul == nullptr ? sizeof copy.line : static_cast<std::size_t>(nul - copy.line);
  const std::string_view line(copy.line, length);
  if (is_ascii(line)) return ascii_words(line);
  std::vector<std::string> words = split_whitespace(from_utf8_lossy(line));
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
