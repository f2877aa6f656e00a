// Compares the decoder with Zydis on the real code of the build machine's
// libraries: every listed function, from its start to its end (or to the
// first bytes Zydis rejects).

#include <Zydis/Zydis.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "binfile/binary_image.h"
#include "hooking/decoder.h"

namespace hooking {
namespace {

// Caps the failure lines that are kept, not the count: mismatches past the twentieth still raise
// the tally.
constexpr std::size_t reported_mismatches = 20;

// What Zydis says of one instruction, cut down to what agrees compares. The displacement offset
// counts from the instruction's first byte, the branch target is absolute, and both stay empty
// when the instruction has none.
struct Expectation {
  std::uint8_t length = 0;
  std::optional<std::uint8_t> rip_displacement_offset;
  std::optional<std::uintptr_t> branch_target;
};

// Wraps one Zydis decoder set to 64-bit mode. Each worker makes its own, so decode takes no lock.
class ZydisOracle {
 public:
  ZydisOracle() { ZydisDecoderInit(&decoder_, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64); }

  // Nothing when Zydis rejects the bytes.
  std::optional<Expectation> decode(std::span<const std::uint8_t> code, std::uintptr_t address) {
    ZydisDecodedInstruction instruction;
    ZydisDecodedOperand operands[ZYDIS_MAX_OPERAND_COUNT];
    // The span ends with the function, so an instruction that would run over that end is rejected
    // as well.
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder_, code.data(), code.size(), &instruction, operands))) {
      return std::nullopt;
    }
    Expectation expected{instruction.length, {}, {}};
    for (std::uint8_t i = 0; i < instruction.operand_count; ++i) {
      const ZydisDecodedOperand& operand = operands[i];
      // EIP is the base when a 67 prefix shrinks the address size. The displacement has the same
      // place and meaning there, so both bases count.
      if (operand.type == ZYDIS_OPERAND_TYPE_MEMORY &&
          (operand.mem.base == ZYDIS_REGISTER_RIP || operand.mem.base == ZYDIS_REGISTER_EIP)) {
        expected.rip_displacement_offset = instruction.raw.disp.offset;
      }
      // Only the immediates of relative branches are marked relative; an ordinary constant leaves
      // the target empty. The target counts from the instruction's end: eb 05 at 0x1000 gives
      // 0x1000 + 2 + 5 = 0x1007.
      if (operand.type == ZYDIS_OPERAND_TYPE_IMMEDIATE && operand.imm.is_relative) {
        ZyanU64 target = 0;
        if (ZYAN_SUCCESS(ZydisCalcAbsoluteAddress(&instruction, &operand, address, &target))) {
          expected.branch_target = static_cast<std::uintptr_t>(target);
        }
      }
    }
    return expected;
  }

 private:
  ZydisDecoder decoder_;
};

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t byte : bytes) {
    // Two digits and the terminating zero that snprintf adds.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

// Has the same wording as the overload for Expectation, so that the two halves of a mismatch line
// can be compared by eye. Branch targets are printed in decimal.
std::string describe(const common::Expected<Instruction, DecodeError>& decoded) {
  if (!decoded) return decoded.error() == DecodeError::Truncated ? "truncated" : "invalid";
  std::string text = "length " + std::to_string(decoded->length);
  if (decoded->rip_displacement_offset)
    text += ", rip displacement at " + std::to_string(*decoded->rip_displacement_offset);
  if (decoded->branch != BranchKind::None) text += ", branch to " + std::to_string(decoded->branch_target);
  return text;
}

std::string describe(const Expectation& expected) {
  std::string text = "length " + std::to_string(expected.length);
  if (expected.rip_displacement_offset)
    text += ", rip displacement at " + std::to_string(*expected.rip_displacement_offset);
  if (expected.branch_target) text += ", branch to " + std::to_string(*expected.branch_target);
  return text;
}

// Called only for bytes Zydis accepted, so a decode error here is a disagreement in itself.
bool agrees(const common::Expected<Instruction, DecodeError>& decoded, const Expectation& expected) {
  if (!decoded || decoded->length != expected.length) return false;
  if (decoded->rip_displacement_offset != expected.rip_displacement_offset) return false;
  // Brings the branch kind and target into the optional form Zydis's answer has. A branch that
  // only one side sees then compares unequal, and no branch on either side compares equal.
  const std::optional<std::uintptr_t> target =
      decoded->branch == BranchKind::None ? std::nullopt : std::optional(decoded->branch_target);
  return target == expected.branch_target;
}

// Shared by all workers of one corpus. The counters are atomic; the two vectors need report_lock
// for as long as workers run.
struct Tally {
  std::atomic<std::uint64_t> files{0};
  std::atomic<std::uint64_t> functions{0};
  std::atomic<std::uint64_t> instructions{0};
  // Counts functions cut short, since the walk through a function stops at its first rejected
  // bytes.
  std::atomic<std::uint64_t> rejected_by_zydis{0};
  std::atomic<std::uint64_t> mismatches{0};
  std::mutex report_lock;
  std::vector<std::string> unreadable;
  std::vector<std::string> reported;
};

// Walks one function instruction by instruction and gives both decoders the same bytes and
// address. The walk ends at the function's end, at bytes Zydis rejects or at the first mismatch,
// so a function adds at most one mismatch.
void compare_function(const std::string& file, const binfile::BinaryImage& image,
                      const common::ListedFunction& function, ZydisOracle& zydis, Tally& tally) {
  const std::span<const std::uint8_t> code = image.code_of(function);
  std::size_t offset = 0;
  std::uint64_t instructions = 0;
  while (offset < code.size()) {
    const std::span<const std::uint8_t> rest = code.subspan(offset);
    const std::uintptr_t address = function.begin + offset;
    const std::optional<Expectation> expected = zydis.decode(rest, address);
    // Without a length from Zydis the next instruction's start is unknown. This is counted but
    // fails no test.
    if (!expected) {
      ++tally.rejected_by_zydis;
      break;
    }
    const auto decoded = decode(rest, address);
    ++instructions;
    if (!agrees(decoded, *expected)) {
      ++tally.mismatches;
      // Covers the size check and the push together; otherwise two workers could both pass the
      // check and exceed the cap.
      std::lock_guard lock(tally.report_lock);
      if (tally.reported.size() < reported_mismatches) {
        char where[32];
        std::snprintf(where, sizeof where, "0x%llx", static_cast<unsigned long long>(address));
        // No x86 instruction is longer than 15 bytes, so these show all of it; fewer are left near
        // the function's end.
        tally.reported.push_back(file + " " + where + " " + hex(rest.first(std::min<std::size_t>(rest.size(), 15))) +
                                 ": decoder " + describe(decoded) + ", Zydis " + describe(*expected));
      }
      break;
    }
    // Both lengths are equal here, so either would do.
    offset += expected->length;
  }
  ++tally.functions;
  tally.instructions += instructions;
}

void compare_corpus(const std::vector<std::filesystem::path>& files) {
  Tally tally;
  std::atomic<std::size_t> next_file{0};
  // Each worker takes the next unclaimed index until they run out. The atomic increment hands
  // every index to one worker only, so large and small files spread by themselves.
  auto work = [&] {
    ZydisOracle zydis;
    for (std::size_t i = next_file++; i < files.size(); i = next_file++) {
      const auto image = binfile::read_binary_image(files[i]);
      // An unreadable file is listed in the output and skipped; it does not fail the test.
      if (!image) {
        std::lock_guard lock(tally.report_lock);
        tally.unreadable.push_back(files[i].string() + ": " + image.error());
        continue;
      }
      ++tally.files;
      for (const common::ListedFunction& function : image->functions) {
        compare_function(files[i].string(), *image, function, zydis, tally);
      }
    }
  };
  std::vector<std::jthread> workers;
  // hardware_concurrency may return 0 when the number is not known.
  const unsigned worker_count = std::max(2u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < worker_count; ++i) workers.emplace_back(work);
  // Destroying a jthread joins it, so from here on the tally is final and its vectors can be read
  // without the lock.
  workers.clear();

  std::printf("compared %llu instructions in %llu functions of %llu files; Zydis rejected %llu; %zu files unreadable\n",
              static_cast<unsigned long long>(tally.instructions.load()),
              static_cast<unsigned long long>(tally.functions.load()),
              static_cast<unsigned long long>(tally.files.load()),
              static_cast<unsigned long long>(tally.rejected_by_zydis.load()), tally.unreadable.size());
  for (const std::string& line : tally.unreadable) std::printf("  unreadable: %s\n", line.c_str());
  for (const std::string& line : tally.reported) ADD_FAILURE() << line;
  EXPECT_EQ(tally.mismatches.load(), 0u);
  // A missing or unreadable corpus would have no mismatches either; these two checks keep it from
  // passing.
  EXPECT_GT(tally.files.load(), 0u);
  EXPECT_GT(tally.functions.load(), 0u);
}

// Regular files only, each once (the versioned names of a library are links
// to one file).
std::vector<std::filesystem::path> files_in(const std::filesystem::path& directory,
                                            bool (*wanted)(const std::string&)) {
  // Links resolve to the same canonical path and fall together in the set, which also gives a
  // sorted order.
  std::set<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    if (!wanted(entry.path().filename().string())) continue;
    // With an error code, a dangling link is skipped instead of throwing.
    std::error_code error;
    const std::filesystem::path target = std::filesystem::canonical(entry.path(), error);
    if (!error && std::filesystem::is_regular_file(target)) files.insert(target);
  }
  return {files.begin(), files.end()};
}

TEST(DecoderCorpus, AgreesWithZydisOnSystemLibraries) {
  // Searches for .so anywhere in the name, because versioned names such as libc.so.6 do not end
  // with it.
  compare_corpus(files_in("/usr/lib/x86_64-linux-gnu",
                          [](const std::string& name) { return name.find(".so") != std::string::npos; }));
}

TEST(DecoderCorpus, AgreesWithZydisOnWineDlls) {
  compare_corpus(files_in("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows",
                          [](const std::string& name) { return name.ends_with(".dll"); }));
}

}  // namespace
}  // namespace hooking
