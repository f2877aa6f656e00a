#include "hookcheck.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "binfile/binary_image.h"
#include "hooking/decoder.h"
#include "hooking/error.h"
#include "hooking/trampoline.h"

namespace hookcheck {
namespace {

constexpr int kUsageError = 2;
constexpr int kFileError = 1;
constexpr std::size_t kLargestMinBytes = 4096;

constexpr std::string_view kHelp =
    "usage: hookcheck [--min-bytes N] [--rva HEX]... FILE\n"
    "\n"
    "Decodes the first instructions of functions in FILE, a PE32+ or ELF64\n"
    "x86-64 module, and tells whether an inline hook can be placed on each.\n"
    "\n"
    "  --min-bytes N  decode until at least N bytes are covered (default 5,\n"
    "                 the size of the hook's jump)\n"
    "  --rva HEX      inspect the function at this address (0x optional);\n"
    "                 may be repeated. Without it, every function the file\n"
    "                 lists: the exception directory (.pdata) of a PE, the\n"
    "                 function symbols of an ELF.\n"
    "  --help         show this text\n"
    "\n"
    "One line per function:\n"
    "  <rva> <verdict> <lengths>\n"
    "    rva      0x-prefixed lowercase hex, relative to the image base (for\n"
    "             an ELF file, the symbol value)\n"
    "    verdict  ok, or refused:KIND with KIND one of unreadable_target (no\n"
    "             code at that address), unsupported_instruction (bytes that\n"
    "             do not decode, or code that ends inside an instruction),\n"
    "             function_too_short (ret or jmp before the jump fits, with\n"
    "             code after it), unsupported_branch (loop, jrcxz or xbegin\n"
    "             leaving the copied bytes, or a branch into the middle of an\n"
    "             instruction or into padding that the jump overwrites)\n"
    "    lengths  comma-separated lengths of the instructions decoded from\n"
    "             the start until N bytes are covered or decoding fails; '-'\n"
    "             when not even the first decodes\n"
    "\n"
    "Exit status: 0 when the file was read (even if hooks are refused),\n"
    "1 when it cannot be read or is malformed, 2 on bad arguments.\n";

struct Options {
  std::size_t min_bytes = hooking::patch_size;
  std::vector<std::uint64_t> rvas;
  std::string file;
  bool help = false;
};

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> parse_rva(std::string_view text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  return parse_number<std::uint64_t>(text, 16);
}

// Nothing, with the message written, when the arguments are wrong.
std::optional<Options> parse_options(std::span<const std::string> arguments, std::ostream& err) {
  Options options;
  bool have_file = false;
  const auto refuse = [&](const std::string& message) {
    err << "hookcheck: " << message << "\n" << kHelp.substr(0, kHelp.find('\n') + 1);
    return std::nullopt;
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
      return options;
    }
    if (argument == "--min-bytes" || argument == "--rva") {
      if (i + 1 == arguments.size()) return refuse(argument + " needs a value");
      const std::string& value = arguments[++i];
      if (argument == "--min-bytes") {
        const auto min_bytes = parse_number<std::size_t>(value, 10);
        if (!min_bytes || *min_bytes == 0 || *min_bytes > kLargestMinBytes) {
          return refuse("--min-bytes takes a number from 1 to " + std::to_string(kLargestMinBytes) + ", not '" +
                        value + "'");
        }
        options.min_bytes = *min_bytes;
      } else {
        const auto rva = parse_rva(value);
        if (!rva) return refuse("--rva takes a hexadecimal address, not '" + value + "'");
        options.rvas.push_back(*rva);
      }
    } else if (argument.starts_with("-") && argument.size() > 1) {
      return refuse("unknown option " + argument);
    } else if (have_file) {
      return refuse("one FILE only");
    } else {
      options.file = argument;
      have_file = true;
    }
  }
  if (!have_file) return refuse("no FILE given");
  return options;
}

std::string hex(std::uint64_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return "0x" + std::string(digits, end);
}

std::string inspect(const binfile::BinaryImage& image, std::uint64_t rva, std::size_t min_bytes) {
  const std::span<const std::uint8_t> code = image.code_at(rva);
  const auto address = static_cast<std::uintptr_t>(rva);

  std::string lengths;
  for (std::size_t covered = 0; covered < min_bytes;) {
    const auto decoded = hooking::decode(code.subspan(covered), address + covered);
    if (!decoded) break;
    if (!lengths.empty()) lengths += ',';
    lengths += std::to_string(decoded->length);
    covered += decoded->length;
  }
  if (lengths.empty()) lengths = "-";

  std::string verdict = "ok";
  if (code.empty()) {
    verdict = "refused:" + std::string(hooking::kind_name(hooking::HookError::Kind::UnreadableTarget));
  } else if (const auto plan = hooking::plan_trampoline(code, address); !plan) {
    verdict = "refused:" + std::string(hooking::kind_name(plan.error().kind));
  }
  return hex(rva) + " " + verdict + " " + lengths + "\n";
}

}  // namespace

int run(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  const std::optional<Options> options = parse_options(arguments, err);
  if (!options) return kUsageError;
  if (options->help) {
    out << kHelp;
    return 0;
  }
  const auto image = binfile::read_binary_image(options->file);
  if (!image) {
    err << "hookcheck: " << options->file << ": " << image.error() << "\n";
    return kFileError;
  }
  if (options->rvas.empty()) {
    for (const binfile::Function& function : image->functions) out << inspect(*image, function.rva, options->min_bytes);
  } else {
    for (std::uint64_t rva : options->rvas) out << inspect(*image, rva, options->min_bytes);
  }
  out.flush();
  return 0;
}

}  // namespace hookcheck
