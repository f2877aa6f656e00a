// Nine signatures, none present, in one pass over 320 MiB of x86-64 code,
// against memchr for a byte the buffer does not hold (so that it reads
// every byte), and the naive scan of the same nine beside it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "binfile/binary_image.h"
#include "signature/scanner.h"

namespace {

constexpr std::size_t buffer_bytes = std::size_t{320} << 20;
// Distinct code read before it is repeated.
constexpr std::size_t distinct_bytes = std::size_t{64} << 20;

// Prologues with their stack sizes and saved-register slots wildcarded, and
// RIP-relative references and calls with their displacements wildcarded.
const char* const signature_texts[] = {
    "48 89 5C 24 ?? 57 48 83 EC 20",
    "48 89 5C 24 ?? 48 89 74 24 ?? 57 48 83 EC ??",
    "40 53 48 83 EC 20 48 8B D9 E8 ?? ?? ?? ??",
    "48 8B 05 ?? ?? ?? ?? 48 85 C0 74 ?? 48 8B 40 ??",
    "48 8D 0D ?? ?? ?? ?? E8 ?? ?? ?? ?? 48 8B C8 48 85 C9",
    "4C 8B DC 49 89 5B ?? 49 89 6B ?? 49 89 73 ?? 57 48 83 EC 50",
    "48 83 EC 28 48 8B 0D ?? ?? ?? ?? 48 85 C9 74 ?? E8 ?? ?? ?? ?? 33 C0",
    "40 55 53 56 57 41 54 41 55 41 56 41 57 48 8D AC 24 ?? ?? ?? ?? 48 81 EC",
    "F3 0F 10 05 ?? ?? ?? ?? 0F 2F C1 76 ?? 48 8B 05 ?? ?? ?? ??",
};

struct Corpus {
  std::vector<std::uint8_t> bytes;
  std::uint8_t absent = 0;
  std::vector<signature::Signature> signatures;
  std::string error;
};

// The executable sections of the machine's shared objects, up to distinct_bytes.
std::vector<std::uint8_t> machine_code() {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu", error)) {
    if (entry.is_regular_file() && entry.path().filename().string().find(".so") != std::string::npos) {
      files.push_back(entry.path());
    }
  }
  std::ranges::sort(files);
  std::vector<std::uint8_t> code;
  for (const auto& file : files) {
    const auto image = binfile::read_binary_image(file);
    if (!image) continue;
    for (const auto& section : image->sections) {
      if (!section.executable || section.file_size == 0) continue;
      const auto* begin = image->bytes.data() + section.file_offset;
      code.insert(code.end(), begin, begin + std::min<std::size_t>(section.file_size, distinct_bytes - code.size()));
      if (code.size() == distinct_bytes) return code;
    }
  }
  return code;
}

// The code's rarest byte value that no signature holds, taken out of it.
std::uint8_t remove_a_byte(Corpus& corpus) {
  std::array<std::size_t, 256> counts{};
  for (const std::uint8_t byte : corpus.bytes) ++counts[byte];
  for (const auto& signature : corpus.signatures) {
    for (std::size_t i = 0; i < signature.size(); ++i) {
      if (signature.fixed(i)) counts[signature.values()[i]] = SIZE_MAX;
    }
  }
  const auto absent = static_cast<std::uint8_t>(std::ranges::min_element(counts) - counts.begin());
  std::ranges::replace(corpus.bytes, absent, static_cast<std::uint8_t>(absent ^ 1));
  return absent;
}

// Changes a fixed byte of every occurrence until none is left.
bool remove_occurrences(Corpus& corpus) {
  const signature::Scanner scanner(corpus.signatures, SIZE_MAX);
  for (int round = 0; round < 8; ++round) {
    const signature::Region regions[] = {corpus.bytes};
    const auto found = scanner.scan(regions);
    if (std::ranges::all_of(found, [](const auto& matches) { return matches.empty(); })) return true;
    for (std::size_t j = 0; j < found.size(); ++j) {
      std::size_t fixed = 0;
      while (!corpus.signatures[j].fixed(fixed)) ++fixed;
      for (const std::uint8_t* match : found[j]) {
        auto& byte = corpus.bytes[static_cast<std::size_t>(match - corpus.bytes.data()) + fixed];
        byte ^= (byte ^ 0x80) == corpus.absent ? 0x40 : 0x80;
      }
    }
  }
  return false;
}

const Corpus& corpus() {
  static const Corpus built = [] {
    Corpus corpus;
    for (const char* text : signature_texts)
      corpus.signatures.push_back(std::move(signature::parse_signature(text)).value());
    const std::vector<std::uint8_t> code = machine_code();
    if (code.empty()) {
      corpus.error = "no shared objects to read code from";
      return corpus;
    }
    corpus.bytes.reserve(buffer_bytes);
    while (corpus.bytes.size() < buffer_bytes) {
      corpus.bytes.insert(
          corpus.bytes.end(), code.begin(),
          code.begin() + static_cast<std::ptrdiff_t>(std::min(code.size(), buffer_bytes - corpus.bytes.size())));
    }
    corpus.absent = remove_a_byte(corpus);
    if (!remove_occurrences(corpus)) corpus.error = "the signatures stay in the buffer";
    return corpus;
  }();
  return built;
}

void BM_Memchr(benchmark::State& state) {
  const Corpus& code = corpus();
  if (!code.error.empty()) return state.SkipWithError(code.error.c_str());
  for (auto _ : state) {
    const void* found = std::memchr(code.bytes.data(), code.absent, code.bytes.size());
    benchmark::DoNotOptimize(found);
    if (found != nullptr) return state.SkipWithError("memchr found the absent byte");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(code.bytes.size()));
}

void scan_nine(benchmark::State& state, signature::Level level) {
  const Corpus& code = corpus();
  if (!code.error.empty()) return state.SkipWithError(code.error.c_str());
  if (!signature::supported(level)) return state.SkipWithError("the CPU lacks the level");
  const signature::Scanner scanner(code.signatures, 2);
  const signature::Region regions[] = {code.bytes};
  for (auto _ : state) {
    const auto found = scanner.scan(regions, level);
    benchmark::DoNotOptimize(found.data());
    if (std::ranges::any_of(found, [](const auto& matches) { return !matches.empty(); })) {
      return state.SkipWithError("a signature was found");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(code.bytes.size()));
}

void BM_ScanNine(benchmark::State& state) { scan_nine(state, signature::best_level()); }
void BM_ScanNine_Sse2(benchmark::State& state) { scan_nine(state, signature::Level::Sse2); }
void BM_ScanNine_Naive(benchmark::State& state) { scan_nine(state, signature::Level::Scalar); }

}  // namespace

BENCHMARK(BM_Memchr)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanNine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanNine_Sse2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ScanNine_Naive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
