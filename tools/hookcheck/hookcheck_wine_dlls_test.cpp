// Runs the hookcheck program on every PE DLL that Wine ships: it reads each
// file, prints one well-formed line for every function of its exception
// directory, and never crashes.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binfile/binary_image.h"

namespace hookcheck {
namespace {

const std::filesystem::path wine_dlls = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows";

struct ProgramRun {
  // Stays -1 when popen fails; WIFEXITED rejects that value, so the caller counts such a run as a
  // failure.
  int status = -1;
  std::string out;
};

ProgramRun run_hookcheck(const std::filesystem::path& file) {
  // The redirect puts error text into the same output, so a failure message can quote it and a
  // stray diagnostic counts as a malformed line.
  const std::string command = std::string("'") + HOOKCHECK_PROGRAM + "' '" + file.string() + "' 2>&1";
  ProgramRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[65536];
  // Reads to the end of the output before pclose, which then waits for the program and yields its
  // wait status.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.out.append(buffer, n);
  run.status = pclose(pipe);
  return run;
}

bool is_digits(std::string_view text, bool hex) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(c >= '0' && c <= '9') && !(hex && c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// `<0x rva> <ok|refused:kind> <lengths> <jump|hot_patch|->`; the RVA when
// the line is well formed.
std::optional<std::uint64_t> rva_of(std::string_view line) {
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  const std::size_t third = line.find(' ', second + 1);
  // A search that starts after npos wraps to position 0, so a later find can succeed although an
  // earlier one failed; all three are tested.
  if (first == std::string_view::npos || second == std::string_view::npos || third == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view rva = line.substr(0, first);
  const std::string_view verdict = line.substr(first + 1, second - first - 1);
  const std::string_view lengths = line.substr(second + 1, third - second - 1);
  // Takes the rest of the line, so a fifth field makes the patch text match none of the allowed
  // words.
  const std::string_view patch = line.substr(third + 1);
  if (!rva.starts_with("0x") || !is_digits(rva.substr(2), true)) return std::nullopt;
  // "refused:" is 8 characters long, so the kind after it must not be empty.
  if (verdict != "ok" && !(verdict.starts_with("refused:") && verdict.size() > 8)) return std::nullopt;
  if (verdict == "ok" ? patch != "jump" && patch != "hot_patch" : patch != "-") return std::nullopt;
  if (lengths != "-") {
    // The bound includes lengths.size() so that an empty last item is seen: "5," leaves at = 2 =
    // size, and the empty text fails is_digits, while "5,7" ends with at = 4.
    for (std::size_t at = 0; at <= lengths.size();) {
      const std::size_t comma = std::min(lengths.find(',', at), lengths.size());
      if (!is_digits(lengths.substr(at, comma - at), false)) return std::nullopt;
      at = comma + 1;
    }
  }
  return std::stoull(std::string(rva.substr(2)), nullptr, 16);
}

TEST(HookcheckOnWineDlls, ReportsEveryFunctionOfEveryDll) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(wine_dlls)) {
    if (entry.path().extension() == ".dll") files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty());

  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> lines{0};
  std::mutex failures_lock;
  std::vector<std::string> failures;
  const auto fail = [&](const std::string& message) {
    std::lock_guard lock(failures_lock);
    failures.push_back(message);
  };
  auto work = [&] {
    // The shared counter gives each index to one worker, whichever is free next.
    for (std::size_t i = next++; i < files.size(); i = next++) {
      const std::filesystem::path& file = files[i];
      const auto image = binfile::read_binary_image(file);
      if (!image) {
        fail(file.string() + ": " + image.error());
        continue;
      }
      const ProgramRun run = run_hookcheck(file);
      // A crash shows up either as death by a signal or as the shell's nonzero exit status.
      if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        fail(file.string() + ": exit status " + std::to_string(run.status) + "\n" + run.out.substr(0, 2000));
        continue;
      }
      std::vector<std::uint64_t> reported;
      for (std::size_t at = 0; at < run.out.size();) {
        const std::size_t end = run.out.find('\n', at);
        const std::string_view line = std::string_view(run.out).substr(at, end - at);
        const auto rva = rva_of(line);
        if (!rva) fail(file.string() + ": malformed line '" + std::string(line) + "'");
        // A malformed line still takes a place, as 0, so the reported count stays the number of
        // lines.
        reported.push_back(rva.value_or(0));
        at = end == std::string::npos ? run.out.size() : end + 1;
      }
      std::vector<std::uint64_t> listed;
      for (const common::ListedFunction& function : image->functions) listed.push_back(function.begin);
      // Compares values and order, so missing, repeated or reordered functions fail even when both
      // counts agree.
      if (reported != listed) {
        fail(file.string() + ": reported " + std::to_string(reported.size()) + " functions of " +
             std::to_string(listed.size()));
      }
      lines += reported.size();
    }
  };
  std::vector<std::jthread> workers;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) workers.emplace_back(work);
  // Destroying the jthreads joins them, so failures can be read below without the lock.
  workers.clear();

  std::printf("hookcheck reported %llu functions of %zu DLLs\n", static_cast<unsigned long long>(lines.load()),
              files.size());
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  // Files without functions match empty output, so this keeps the test from passing when nothing
  // was reported at all.
  EXPECT_GT(lines.load(), 0u);
}

}  // namespace
}  // namespace hookcheck
