// The corpus bench of scripts/bench-releases: signatures made for every
// exported function of an older build, searched in a newer build of the same
// module, and checked against the newer build's exports.
//
//   hookcheck_release_bench OLD NEW LABEL
//
// prints one line for the maker's signatures and one for signatures from the
// start alone, the second prefixed "start-only ", then one for each build
// with the guard's checks on its exported functions, prefixed "guard ".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binfile/binary_image.h"
#include "corvane/resolve/resolved_module.h"
#include "corvane/resolve/verdict.h"
#include "function_signatures.h"

namespace {

using hookcheck::FunctionSignature;
using hookcheck::FunctionSignatureMaker;
using Clock = std::chrono::steady_clock;

struct Tally {
  std::size_t functions = 0, made = 0, right = 0, not_found = 0, many = 0, elsewhere = 0;
  double make_seconds = 0, find_seconds = 0;
};

enum class Outcome { NotFound, Many, Found };

// What the resolver makes of a row of the signatures: taken where every one
// that matches once names the same function and none matches more than
// once; a row refused for a disagreement or a match that names no listed
// function counts as not found.
Outcome outcome_of(const corvane::RowSearch& search) {
  if (search.located()) return Outcome::Found;
  for (const corvane::SignatureSearch& one : search.signatures) {
    if (one.matches.size() > 1) return Outcome::Many;
  }
  return Outcome::NotFound;
}

std::string line(const std::string& label, const Tally& tally) {
  return fmt::format(
      "{}  functions {}  made {}  right {}  not-found {}  many {}  elsewhere {}  make {:.1f} s  find {:.2f} s", label,
      tally.functions, tally.made, tally.right, tally.not_found, tally.many, tally.elsewhere, tally.make_seconds,
      tally.find_seconds);
}

// The guard's checks on every exported listed function start of a build, as
// on a hook-target row: "guard 8.15.0  functions 2414  refused 0".
std::string guard_line(const std::string& build, const binfile::BinaryImage& image) {
  const corvane::ModuleCode code = hookcheck::module_code(image);
  std::set<std::uint64_t> starts;
  for (const hookcheck::NamedFunction& function : hookcheck::exported_functions(image)) starts.insert(function.rva);
  std::size_t refused = 0;
  for (const std::uint64_t start : starts) {
    const corvane::offsets::OffsetEntry row{corvane::offsets::GameModule::Server, "export",
                                            corvane::offsets::OffsetKind::HookTarget, start, 5};
    if (const auto reason = corvane::row_refusal(code, row)) {
      ++refused;
      std::fprintf(stderr, "guard %s: %#llx %s\n", build.c_str(), static_cast<unsigned long long>(start),
                   reason->c_str());
    }
  }
  return fmt::format("guard {}  functions {}  refused {}", build, starts.size(), refused);
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Where the newer build's exports lead, listed starts or not, by name.
using Truth = std::map<std::string, std::uint64_t>;

// The signatures of each function, by its address: aliases are made once.
using MadeSignatures = std::map<std::uint64_t, std::vector<FunctionSignature>>;

struct Made {
  MadeSignatures full;
  MadeSignatures start_only;
};

// Both methods' signatures of every function, their times in the tallies;
// the index is counted in both.
Made make_signatures(const binfile::BinaryImage& older, const std::vector<hookcheck::NamedFunction>& functions,
                     Tally& full, Tally& start_only) {
  Made made;
  auto start = Clock::now();
  const FunctionSignatureMaker maker(older);
  const double index_seconds = since(start);
  for (const hookcheck::NamedFunction& function : functions) {
    if (!made.full.contains(function.rva)) made.full.emplace(function.rva, maker.make(function.rva));
  }
  full.make_seconds = since(start);
  start = Clock::now();
  for (const hookcheck::NamedFunction& function : functions) {
    if (made.start_only.contains(function.rva)) continue;
    std::vector<FunctionSignature> one;
    if (auto signature = maker.make_start_only(function.rva)) one.push_back(std::move(*signature));
    made.start_only.emplace(function.rva, std::move(one));
  }
  start_only.make_seconds = since(start) + index_seconds;
  return made;
}

// One method's signatures of every function searched in one pass of the
// resolver and tallied against the truth; the functions found elsewhere
// into `elsewhere`, when given.
void find_signatures(const MadeSignatures& signatures, const std::vector<hookcheck::NamedFunction>& functions,
                     const corvane::ModuleCode& code, std::uint64_t image_size, const Truth& truth, Tally& tally,
                     std::map<std::string, std::uint64_t>* elsewhere) {
  const auto start = Clock::now();
  std::vector<corvane::gamedata::RowSignatures> rows;
  std::vector<const hookcheck::NamedFunction*> searched;
  for (const hookcheck::NamedFunction& function : functions) {
    const std::vector<FunctionSignature>& own = signatures.at(function.rva);
    if (own.empty()) continue;
    searched.push_back(&function);
    corvane::gamedata::RowSignatures& row = rows.emplace_back();
    for (const FunctionSignature& signature : own) row.push_back(hookcheck::row_signature(signature));
  }
  std::vector<const corvane::gamedata::RowSignatures*> pointers;
  for (const auto& row : rows) pointers.push_back(&row);
  const auto [searches, scan] = corvane::search_rows(pointers, code, image_size);
  tally.find_seconds = since(start);
  tally.made = searched.size();
  for (std::size_t i = 0; i < searched.size(); ++i) {
    const Outcome outcome = outcome_of(searches[i]);
    if (outcome == Outcome::Many) ++tally.many;
    if (outcome == Outcome::NotFound) ++tally.not_found;
    if (outcome != Outcome::Found) continue;
    if (searches[i].offset() == truth.at(searched[i]->name)) {
      ++tally.right;
    } else {
      ++tally.elsewhere;
      if (elsewhere != nullptr) elsewhere->emplace(searched[i]->name, searches[i].offset());
    }
  }
}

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
  Truth truth;
  for (const binfile::Export& entry : newer->exports) {
    truth.emplace(entry.name, hookcheck::exported_function(*newer, entry.rva).value_or(entry.rva));
  }
  std::vector<hookcheck::NamedFunction> functions;
  for (const hookcheck::NamedFunction& function : hookcheck::exported_functions(*older)) {
    if (truth.contains(function.name)) functions.push_back(function);
  }

  Tally full, start_only;
  full.functions = start_only.functions = functions.size();
  const Made made = make_signatures(*older, functions, full, start_only);
  const corvane::ModuleCode code = hookcheck::module_code(*newer);
  std::map<std::string, std::uint64_t> elsewhere;
  find_signatures(made.full, functions, code, newer->image_size, truth, full, &elsewhere);
  find_signatures(made.start_only, functions, code, newer->image_size, truth, start_only, nullptr);

  std::printf("%s\n%s\n", line(argv[3], full).c_str(), line(std::string("start-only ") + argv[3], start_only).c_str());
  const std::string label = argv[3];
  const std::size_t arrow = label.find("->");
  std::printf("%s\n%s\n", guard_line(label.substr(0, arrow), *older).c_str(),
              guard_line(arrow == std::string::npos ? label : label.substr(arrow + 2), *newer).c_str());
  // With RELEASE_BENCH_MISSES set, what the maker's signatures missed.
  if (std::getenv("RELEASE_BENCH_MISSES") != nullptr) {
    for (const hookcheck::NamedFunction& function : functions) {
      if (made.full.at(function.rva).empty())
        std::printf("none %s %#llx\n", function.name.c_str(), static_cast<unsigned long long>(function.rva));
    }
    for (const auto& [name, rva] : elsewhere)
      std::printf("elsewhere %s %#llx\n", name.c_str(), static_cast<unsigned long long>(rva));
  }
  return 0;
}
