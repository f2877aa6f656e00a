// Every signature the maker makes for one build of a real module, several a
// function, found in one pass of the resolver's search over the build's
// code, against one memchr pass over the same bytes for their rarest byte
// value (every occurrence, so that it reads them all). The build is
// libvips-42.dll of the corpus that scripts/bench-releases fetches
// ($CORVANE_CORPUS_FILE); without it, a stand-in of real code of about its
// size, the machine's shared object with the most code up to the corpus
// build's, for as many of its exported functions as the corpus build has,
// which the benchmark's label names.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "binfile/binary_image.h"
#include "corvane/resolve/resolved_module.h"
#include "function_signatures.h"

namespace {

// The distinct exported functions of the corpus build, and the most a
// stand-in gets signatures for.
constexpr std::size_t corpus_functions = 2414;
constexpr std::uintmax_t smallest_stand_in = std::uintmax_t{4} << 20;
constexpr std::uintmax_t largest_stand_in = std::uintmax_t{64} << 20;
constexpr std::uint64_t corpus_code = 0xcf0b26;

struct Corpus {
  binfile::BinaryImage image;
  std::string label;
  std::vector<corvane::gamedata::RowSignatures> rows;
  std::uint8_t rarest = 0;
  std::uint64_t code_bytes = 0;
  std::string error;
};

// The machine's shared object with the most code up to the corpus build's
// 13.6 MB, among those of 4 to 64 MB.
std::filesystem::path stand_in() {
  std::filesystem::path chosen;
  std::uint64_t most = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/x86_64-linux-gnu", error)) {
    if (!entry.is_regular_file() || entry.path().filename().string().find(".so") == std::string::npos) continue;
    if (entry.file_size() < smallest_stand_in || entry.file_size() > largest_stand_in) continue;
    const auto image = binfile::read_binary_image(entry.path());
    if (!image) continue;
    std::uint64_t code = 0;
    for (const binfile::SectionBytes& section : image->code_sections()) code += section.bytes.size();
    if (code > most && code <= corpus_code) {
      most = code;
      chosen = entry.path();
    }
  }
  return chosen;
}

const Corpus& corpus() {
  static const Corpus built = [] {
    Corpus corpus;
    const char* named = std::getenv("CORVANE_CORPUS_FILE");
    const std::filesystem::path path = named != nullptr && std::filesystem::exists(named) ? named : stand_in();
    corpus.label = named != nullptr && std::filesystem::exists(named) ? "corpus " + path.filename().string()
                                                                      : "stand-in " + path.string();
    auto image = binfile::read_binary_image(path);
    if (!image) {
      corpus.error = "cannot read " + path.string();
      return corpus;
    }
    corpus.image = std::move(*image);
    const hookcheck::FunctionSignatureMaker maker(corpus.image);
    std::vector<std::uint64_t> starts;
    for (const hookcheck::NamedFunction& function : hookcheck::exported_functions(corpus.image)) {
      starts.push_back(function.rva);
    }
    std::ranges::sort(starts);
    starts.erase(std::ranges::unique(starts).begin(), starts.end());
    if (starts.size() > corpus_functions) starts.resize(corpus_functions);
    for (const std::uint64_t start : starts) {
      corvane::gamedata::RowSignatures row;
      for (const hookcheck::FunctionSignature& made : maker.make(start)) row.push_back(hookcheck::row_signature(made));
      if (!row.empty()) corpus.rows.push_back(std::move(row));
    }
    std::array<std::uint64_t, 256> counts{};
    for (const binfile::SectionBytes& section : corpus.image.code_sections()) {
      for (const std::uint8_t byte : section.bytes) ++counts[byte];
      corpus.code_bytes += section.bytes.size();
    }
    corpus.rarest = static_cast<std::uint8_t>(std::ranges::min_element(counts) - counts.begin());
    if (corpus.rows.empty()) corpus.error = "no signatures made from " + path.string();
    return corpus;
  }();
  return built;
}

void BM_MemchrCorpus(benchmark::State& state) {
  const Corpus& code = corpus();
  if (!code.error.empty()) return state.SkipWithError(code.error.c_str());
  const std::vector<binfile::SectionBytes> sections = code.image.code_sections();
  for (auto _ : state) {
    std::size_t found = 0;
    for (const binfile::SectionBytes& section : sections) {
      const auto* at = section.bytes.data();
      const auto* end = at + section.bytes.size();
      while ((at = static_cast<const std::uint8_t*>(
                  std::memchr(at, code.rarest, static_cast<std::size_t>(end - at)))) != nullptr) {
        ++found;
        ++at;
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(code.label);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(code.code_bytes));
}

void BM_FindAllMade(benchmark::State& state) {
  const Corpus& code = corpus();
  if (!code.error.empty()) return state.SkipWithError(code.error.c_str());
  const corvane::ModuleCode module = hookcheck::module_code(code.image);
  std::vector<const corvane::gamedata::RowSignatures*> rows;
  std::size_t signatures = 0;
  for (const auto& row : code.rows) {
    rows.push_back(&row);
    signatures += row.size();
  }
  for (auto _ : state) {
    const auto found = corvane::search_rows(rows, module, code.image.image_size);
    benchmark::DoNotOptimize(found.first.data());
  }
  state.SetLabel(code.label + " (" + std::to_string(signatures) + " signatures)");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(code.code_bytes));
}

}  // namespace

BENCHMARK(BM_MemchrCorpus)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindAllMade)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
