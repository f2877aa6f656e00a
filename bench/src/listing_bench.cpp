// The build guard's function lookup in a large exception directory: the
// directory checked in one pass and searched in place, against the lookup
// it replaced (a sorted copy of every entry, scanned linearly per row).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "binfile/exception_directory.h"
#include "common/listed_function.h"

namespace {

constexpr std::size_t entry_count = 200'000;

// Entries in the linker's order, 16 bytes of code each; no unwind
// information can be read, so none chains.
const std::vector<std::uint8_t>& directory_bytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> entries(entry_count * binfile::runtime_function_size);
    for (std::size_t i = 0; i < entry_count; ++i) {
      const auto begin = static_cast<std::uint32_t>(0x1000 + 16 * i);
      const std::uint32_t fields[] = {begin, begin + 12, 0};
      std::memcpy(entries.data() + i * binfile::runtime_function_size, fields, sizeof fields);
    }
    return entries;
  }();
  return bytes;
}

// A handful of lookups, as the guard makes one per row of a module: listed
// starts, offsets inside a function, between functions and past them all.
constexpr std::uint64_t lookups[] = {0x1000, 0x1004, 0x10000c, 0x1a0000, 0x30d3f0, 0x30d3fc, 0x400000};

std::span<const std::uint8_t> nothing_readable(std::uint64_t, std::uint64_t) { return {}; }

void BM_DirectoryInPlace(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = directory_bytes();
  for (auto _ : state) {
    const auto directory = binfile::ExceptionDirectory::read(bytes, nothing_readable);
    for (const std::uint64_t offset : lookups) benchmark::DoNotOptimize(directory->covering(offset));
  }
}
BENCHMARK(BM_DirectoryInPlace)->Unit(benchmark::kMicrosecond);

void BM_DirectoryCopiedSortedScanned(benchmark::State& state) {
  const std::vector<std::uint8_t>& bytes = directory_bytes();
  for (auto _ : state) {
    std::vector<common::ListedFunction> functions;
    functions.reserve(entry_count);
    for (std::size_t at = 0; at + binfile::runtime_function_size <= bytes.size();
         at += binfile::runtime_function_size) {
      std::uint32_t fields[2];
      std::memcpy(fields, bytes.data() + at, sizeof fields);
      if (fields[1] > fields[0]) functions.emplace_back(fields[0], fields[1]);
    }
    std::ranges::sort(functions, {}, &common::ListedFunction::begin);
    for (const std::uint64_t offset : lookups) {
      std::optional<common::ListedFunction> covering;
      for (const common::ListedFunction& function : functions) {
        if (function.begin > offset) break;
        if (offset < function.end) covering = function;
      }
      benchmark::DoNotOptimize(covering);
    }
  }
}
BENCHMARK(BM_DirectoryCopiedSortedScanned)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
