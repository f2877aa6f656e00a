// The corpus bench of scripts/bench-releases: signatures made for every
// exported function of an older build, searched in a newer build of the same
// module, and checked against the newer build's exports.
//
//   hookcheck_release_bench OLD NEW LABEL
//
// prints one line for the maker's signatures and one for signatures from the
// start alone, the second prefixed "start-only ".

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binfile/binary_image.h"
#include "function_signatures.h"

namespace {

using hookcheck::FunctionSignature;
using hookcheck::FunctionSignatureMaker;
using Clock = std::chrono::steady_clock;

struct Tally {
  std::size_t functions = 0, made = 0, right = 0, not_found = 0, many = 0, elsewhere = 0;
  double make_seconds = 0, find_seconds = 0;
};

enum class Outcome { not_found, many, found };

// A row from its signatures: taken when every one that matches once names
// the same function and none matches more than once.
std::pair<Outcome, std::optional<std::uint64_t>> decide(const FunctionSignatureMaker& newer,
                                                        const std::vector<FunctionSignature>& signatures) {
  std::optional<std::uint64_t> row;
  for (const FunctionSignature& signature : signatures) {
    const std::vector<hookcheck::Match> matches = newer.find(signature, 2);
    if (matches.size() > 1) return {Outcome::many, std::nullopt};
    if (matches.size() != 1) continue;
    // A match that names no listed function refuses the row, as do two that
    // disagree.
    if (!matches.front().function || (row && *row != *matches.front().function)) return {Outcome::not_found, {}};
    row = matches.front().function;
  }
  if (!row) return {Outcome::not_found, std::nullopt};
  return {Outcome::found, row};
}

std::string line(const std::string& label, const Tally& tally) {
  return fmt::format(
      "{}  functions {}  made {}  right {}  not-found {}  many {}  elsewhere {}  make {:.1f} s  find {:.2f} s", label,
      tally.functions, tally.made, tally.right, tally.not_found, tally.many, tally.elsewhere, tally.make_seconds,
      tally.find_seconds);
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: hookcheck_release_bench OLD NEW LABEL\n");
    return 2;
  }
  auto older = binfile::read_binary_image(argv[1]);
  auto newer = binfile::read_binary_image(argv[2]);
  if (!older || !newer) {
    std::fprintf(stderr, "hookcheck_release_bench: %s\n", (!older ? older.error() : newer.error()).c_str());
    return 2;
  }
  // Where the newer build's exports lead, listed starts or not.
  std::map<std::string, std::uint64_t> truth;
  for (const binfile::Export& entry : newer->exports) {
    truth.emplace(entry.name, hookcheck::exported_function(*newer, entry.rva).value_or(entry.rva));
  }
  std::vector<hookcheck::NamedFunction> functions;
  for (const hookcheck::NamedFunction& function : hookcheck::exported_functions(*older)) {
    if (truth.contains(function.name)) functions.push_back(function);
  }

  Tally full, start_only;
  full.functions = start_only.functions = functions.size();
  std::map<std::uint64_t, std::vector<FunctionSignature>> made, made_start;  // aliases are made once
  auto start = Clock::now();
  const FunctionSignatureMaker maker(*older);
  const double older_index_seconds = since(start);
  for (const hookcheck::NamedFunction& function : functions) {
    if (!made.contains(function.rva)) made.emplace(function.rva, maker.make(function.rva));
  }
  full.make_seconds = since(start);
  start = Clock::now();
  for (const hookcheck::NamedFunction& function : functions) {
    if (made_start.contains(function.rva)) continue;
    std::vector<FunctionSignature> one;
    if (auto signature = maker.make_start_only(function.rva)) one.push_back(std::move(*signature));
    made_start.emplace(function.rva, std::move(one));
  }
  start_only.make_seconds = since(start) + older_index_seconds;

  start = Clock::now();
  const FunctionSignatureMaker finder(*newer);
  const double index_seconds = since(start);
  for (auto [tally, signatures] : {std::pair{&full, &made}, std::pair{&start_only, &made_start}}) {
    start = Clock::now();
    for (const hookcheck::NamedFunction& function : functions) {
      const std::vector<FunctionSignature>& own = signatures->at(function.rva);
      if (own.empty()) continue;
      ++tally->made;
      const auto [outcome, row] = decide(finder, own);
      if (outcome == Outcome::many) ++tally->many;
      if (outcome == Outcome::not_found) ++tally->not_found;
      if (outcome == Outcome::found) ++(*row == truth.at(function.name) ? tally->right : tally->elsewhere);
    }
    tally->find_seconds = since(start) + index_seconds;
  }
  std::printf("%s\n%s\n", line(argv[3], full).c_str(), line(std::string("start-only ") + argv[3], start_only).c_str());
  if (std::getenv("RELEASE_BENCH_MISSES") != nullptr) {
    for (const hookcheck::NamedFunction& function : functions) {
      const std::vector<FunctionSignature>& own = made.at(function.rva);
      if (own.empty())
        std::printf("none %s %#llx\n", function.name.c_str(), static_cast<unsigned long long>(function.rva));
      const auto [outcome, row] = decide(finder, own);
      if (outcome == Outcome::found && *row != truth.at(function.name)) {
        std::printf("elsewhere %s %#llx\n", function.name.c_str(), static_cast<unsigned long long>(*row));
      }
    }
  }
  return 0;
}
