#pragma once

// Signatures for any function of a module file, made to survive a rebuild:
// up to three a function, from places a rebuild changes independently (its
// start, a string it loads, an instruction that calls it, a window inside
// it), each unique in the module with a margin of one fixed byte, so that a
// small edit elsewhere does not make it match there.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binfile/binary_image.h"
#include "corvane/gamedata/game_data.h"
#include "corvane/resolve/resolved_module.h"

namespace hookcheck {

// Where a signature was made from, and so how its match gives the function.
enum class SignatureForm : std::uint8_t {
  Start,        // the function's first bytes: the match is the function
  PastEnd,      // the same, reaching past a short function into the code after it
  BeforeStart,  // a window from the code before the function across its start: match_offset
  String,       // an instruction loading a string the function references: the containing function
  Reference,    // a call, jump or lea elsewhere whose target is the function
  Inner,        // a window inside the function: the containing function
};

const char* form_name(SignatureForm form);

// The operand of the match's instruction whose target must hold `text`,
// NUL-terminated.
struct StringOperand {
  corvane::gamedata::RipStep step;
  std::string text;

  bool operator==(const StringOperand&) const = default;
};

// One signature of a function, as a game-data row's `signatures` entry
// states it.
struct FunctionSignature {
  SignatureForm form = SignatureForm::Start;
  std::string text;  // as signature::format_signature writes it
  std::int32_t match_offset = 0;
  std::optional<corvane::gamedata::RipStep> target;  // reference: the function is the displacement's target
  std::optional<StringOperand> string;
  bool containing = false;  // the function is the listed function that contains the match

  bool operator==(const FunctionSignature&) const = default;
};

// A signature grows from this many bytes, whole instructions, to this many,
// then, for a function that got none, to the longest a signature may be.
inline constexpr std::size_t shortest_window = 12;
inline constexpr std::size_t first_reach = 64;
inline constexpr std::size_t longest_reach = 256;
inline constexpr std::size_t signatures_per_function = 3;

// Where a match of a signature puts the function it names.
struct Match {
  std::uint64_t at;                       // the match
  std::optional<std::uint64_t> function;  // none: the match gives no function (a target or containing
                                          // function that is not a listed start)
};

// Made once per module: the index of its code that every signature is
// grown and checked against.
class FunctionSignatureMaker {
 public:
  explicit FunctionSignatureMaker(const binfile::BinaryImage& image);
  ~FunctionSignatureMaker();
  FunctionSignatureMaker(const FunctionSignatureMaker&) = delete;
  FunctionSignatureMaker& operator=(const FunctionSignatureMaker&) = delete;

  // Up to signatures_per_function signatures for the listed function that
  // starts at `function`, first one of each form in the order of
  // SignatureForm, then second ones; empty when it has none or `function`
  // is not a listed start.
  std::vector<FunctionSignature> make(std::uint64_t function) const;

  // A signature from the function's start alone, from shortest_window bytes
  // grown to first_reach or the function's end, unique without a margin:
  // the method the forms above are measured against.
  std::optional<FunctionSignature> make_start_only(std::uint64_t function) const;

 private:
  struct Index;
  std::unique_ptr<Index> index_;
};

// The signature as a game-data row's entry, which the resolver searches.
corvane::gamedata::RowSignature row_signature(const FunctionSignature& made);

// What the resolver reads of a module file: its code sections, the
// functions it lists and its bytes; no check of its own on a row.
corvane::ModuleCode module_code(const binfile::BinaryImage& image);

// The function an export names: its address, or, for a jmp thunk, the
// thunk's target; none unless that is a listed function start.
std::optional<std::uint64_t> exported_function(const binfile::BinaryImage& image, std::uint64_t rva);

// The functions --make-signatures makes signatures for when none are named:
// every export that names a listed function start, thunks followed, in the
// exports' order.
struct NamedFunction {
  std::string name;
  std::uint64_t rva;
};
std::vector<NamedFunction> exported_functions(const binfile::BinaryImage& image);

}  // namespace hookcheck
