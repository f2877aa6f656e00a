// CommandArgs from arbitrary engine command-arguments objects, compared with
// the conversion written again from its rule. An input is the object's
// first bytes; the rest are zero. Longer inputs are refused.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "reference_text.h"
#include "velloc/wrappers/concommands.h"

namespace fuzz {
namespace {

constexpr std::size_t has_command_offset = 8;
constexpr std::size_t line_offset = 16;
constexpr std::size_t line_size = 512;

// The command word and its arguments, from the object's bytes.
std::vector<std::string> reference_words(const std::uint8_t* object) {
  std::int64_t has_command = 0;
  std::memcpy(&has_command, object + has_command_offset, sizeof has_command);
  if (has_command == 0) return {};
  const std::string_view buffer(reinterpret_cast<const char*>(object + line_offset), line_size);
  return reference_split(reference_lossy(buffer.substr(0, buffer.find('\0'))));
}

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velloc::EngineCommandArgs;
  if (size > sizeof(EngineCommandArgs)) return -1;
  // Its own allocation of exactly its size, so a read past it is caught.
  const auto object = std::make_unique<EngineCommandArgs>();
  std::memcpy(object.get(), data, size);
  std::vector<std::uint8_t> bytes(sizeof(EngineCommandArgs));
  std::memcpy(bytes.data(), data, size);

  const velloc::CommandArgs parsed = velloc::CommandArgs::from_engine(object.get());
  const std::vector<std::string> words = fuzz::reference_words(bytes.data());
  const std::string expected_command = words.empty() ? std::string() : words.front();
  const std::vector<std::string> expected_args = words.empty() ? words : std::vector(words.begin() + 1, words.end());
  fuzz::check(parsed.command == expected_command && parsed.args == expected_args,
              [&] { return "CommandArgs differs on " + fuzz::hex(data, size); });
  return 0;
}
