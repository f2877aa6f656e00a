#include "function_signatures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "binfile/test_files.h"

namespace hookcheck {
namespace {

using binfile::testing::Code;
using corvane::gamedata::RipStep;

Code operator+(Code code, const Code& more) {
  code.insert(code.end(), more.begin(), more.end());
  return code;
}

Code displacement(std::int64_t value) {
  Code bytes(4);
  const auto narrow = static_cast<std::int32_t>(value);
  std::memcpy(bytes.data(), &narrow, sizeof narrow);
  return bytes;
}

// mov [rsp + 8], rbx; push rdi; sub rsp, 0x20; mov rbx, rcx; mov rdi, rcx
const Code shared_prologue{0x48, 0x89, 0x5C, 0x24, 0x08, 0x57, 0x48, 0x83,
                           0xEC, 0x20, 0x48, 0x8B, 0xD9, 0x48, 0x8B, 0xF9};

// A function of distinct mov eax, imm32 after the prologue: unique at its
// start and in windows inside it.
Code long_function() {
  Code code{0x55, 0x48, 0x89, 0xE5};  // push rbp; mov rbp, rsp
  for (std::uint8_t i = 1; i <= 14; ++i) {
    code = code + Code{0xB8, i, static_cast<std::uint8_t>(i + 0x40), static_cast<std::uint8_t>(i + 0x80),
                       static_cast<std::uint8_t>(0xC0 + i)};
  }
  return code + Code{0x5D, 0xC3};
}

const Code tiny{0xB0, 0x01, 0xC3};  // mov al, 1; ret: twice in the module

enum Function : std::size_t {
  UniqueStart,   // unique from its start on: the start and windows inside
  FirstLoader,   // lea rcx, [rip + "first string"]; xor eax, eax; ret
  SecondLoader,  // the same bytes, loading "second string"
  Callee,        // tiny, called by the caller
  Caller,        // sub rsp, 0x28; call callee; add rsp, 0x28; ret
  Uncalled,      // tiny again, called by none: the code around it
  OneByteApartA,
  OneByteApartB,  // one fixed byte from the one before: neither has a start within the margin
  TwoBytesApart,  // two from each: a start
  Thunk,          // jmp unique_start, listed by no entry
};

// The module: the functions above, the strings in a data section after it,
// every function but the thunk listed.
struct Module {
  binfile::testing::TestFile file;
  binfile::BinaryImage image;
};

Module make_module() {
  const auto functions_with = [](const std::vector<std::uint64_t>& rvas, std::uint32_t strings) {
    const auto lea_rcx = [&](std::size_t function, std::uint32_t text) {
      return Code{0x48, 0x8D, 0x0D} + displacement(std::int64_t{strings} + text - std::int64_t(rvas[function] + 7)) +
             Code{0x31, 0xC0, 0xC3};
    };
    return std::vector<Code>{
        long_function(),
        lea_rcx(FirstLoader, 0),
        lea_rcx(SecondLoader, 13),
        tiny,
        Code{0x48, 0x83, 0xEC, 0x28, 0xE8} + displacement(std::int64_t(rvas[Callee]) - std::int64_t(rvas[Caller] + 9)) +
            Code{0x48, 0x83, 0xC4, 0x28, 0xC3},
        tiny,
        shared_prologue + Code{0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3},
        shared_prologue + Code{0xB8, 0x02, 0x00, 0x00, 0x00, 0xC3},
        shared_prologue + Code{0xB8, 0x03, 0x03, 0x00, 0x00, 0xC3},
        Code{0xE9} + displacement(std::int64_t(rvas[UniqueStart]) - std::int64_t(rvas[Thunk] + 5)),
    };
  };
  // Laid out once to learn the addresses, which the displacements do not move.
  const std::vector<Code> placeholders = functions_with(std::vector<std::uint64_t>(10), 0);
  const std::vector<std::uint64_t> rvas = binfile::testing::make_pe_file(placeholders).function_rvas;
  const std::uint32_t strings = binfile::testing::image_end(binfile::testing::make_pe_file(placeholders));
  const std::vector<Code> functions = functions_with(rvas, strings);
  std::vector<binfile::testing::DirectoryEntry> entries;
  for (std::size_t i = 0; i < Thunk; ++i) {
    entries.push_back(
        {static_cast<std::uint32_t>(rvas[i]), static_cast<std::uint32_t>(rvas[i] + functions[i].size()), std::nullopt});
  }
  Module module{binfile::testing::make_pe_file(functions, entries), {}};
  const std::string text("first string\0second string\0", 27);
  EXPECT_EQ(binfile::testing::add_read_only_data(module.file, Code(text.begin(), text.end())), strings);
  binfile::testing::add_exports(module.file, {{"callee", static_cast<std::uint32_t>(rvas[Callee])},
                                              {"through_thunk", static_cast<std::uint32_t>(rvas[Thunk])},
                                              {"unique_start", static_cast<std::uint32_t>(rvas[UniqueStart])}});
  module.file.function_rvas = rvas;
  auto image = binfile::parse_binary_image(module.file.bytes);
  EXPECT_TRUE(image.has_value()) << image.error();
  if (image) module.image = std::move(*image);
  return module;
}

// Where the resolver, searching the module for the signature alone, puts
// its row.
std::optional<std::uint64_t> found_at(const binfile::BinaryImage& image, const FunctionSignature& made) {
  const corvane::gamedata::RowSignatures row{row_signature(made)};
  const std::vector<const corvane::gamedata::RowSignatures*> rows{&row};
  const auto [searches, scan] = corvane::search_rows(rows, module_code(image), image.image_size);
  if (!searches.front().located()) return std::nullopt;
  return searches.front().offset();
}

bool has_form(const std::vector<FunctionSignature>& made, SignatureForm form) {
  return std::ranges::any_of(made, [form](const FunctionSignature& one) { return one.form == form; });
}

TEST(FunctionSignatures, EachFormFromItsPlaceFindsItsFunctionOnce) {
  const Module module = make_module();
  const FunctionSignatureMaker maker(module.image);
  const struct {
    Function function;
    std::vector<SignatureForm> present;
    std::vector<SignatureForm> absent;
  } cases[] = {
      {UniqueStart, {SignatureForm::Start, SignatureForm::Inner}, {SignatureForm::PastEnd}},
      {FirstLoader, {SignatureForm::String}, {SignatureForm::Start}},
      {SecondLoader, {SignatureForm::String}, {SignatureForm::Start}},
      {Callee, {SignatureForm::Reference}, {SignatureForm::Start}},
      {Uncalled,
       {SignatureForm::PastEnd, SignatureForm::BeforeStart},
       {SignatureForm::Start, SignatureForm::Reference}},
      {OneByteApartA, {}, {SignatureForm::Start}},
      {OneByteApartB, {}, {SignatureForm::Start}},
      {TwoBytesApart, {SignatureForm::Start}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.function);
    const std::uint64_t rva = module.file.function_rvas[c.function];
    const std::vector<FunctionSignature> made = maker.make(rva);
    ASSERT_FALSE(made.empty());
    EXPECT_LE(made.size(), signatures_per_function);
    for (const SignatureForm form : c.present) EXPECT_TRUE(has_form(made, form)) << form_name(form);
    for (const SignatureForm form : c.absent) EXPECT_FALSE(has_form(made, form)) << form_name(form);
    for (const FunctionSignature& signature : made) {
      SCOPED_TRACE(signature.text);
      EXPECT_EQ(found_at(module.image, signature), rva);
    }
  }
}

TEST(FunctionSignatures, WritesTheKeysOfEachForm) {
  const Module module = make_module();
  const FunctionSignatureMaker maker(module.image);
  const auto first = [&](Function function, SignatureForm form) {
    for (const FunctionSignature& signature : maker.make(module.file.function_rvas[function])) {
      if (signature.form == form) return signature;
    }
    ADD_FAILURE() << "no " << form_name(form);
    return FunctionSignature{};
  };
  const FunctionSignature string = first(SecondLoader, SignatureForm::String);
  EXPECT_EQ(string.text, "48 8D 0D ?? ?? ?? ??");
  EXPECT_EQ(string.string, (StringOperand{RipStep{3, 7}, "second string"}));
  EXPECT_TRUE(string.containing);
  const FunctionSignature reference = first(Callee, SignatureForm::Reference);
  ASSERT_TRUE(reference.target);
  EXPECT_EQ(reference.text.substr(std::size_t{3} * (reference.target->at - 1u), 14), "E8 ?? ?? ?? ??");
  EXPECT_EQ(reference.target->next, reference.target->at + 4);
  const FunctionSignature before = first(Uncalled, SignatureForm::BeforeStart);
  EXPECT_GT(before.match_offset, 0);
  EXPECT_FALSE(before.containing);
  const FunctionSignature inner = first(UniqueStart, SignatureForm::Inner);
  EXPECT_TRUE(inner.containing);
  // After the start's 14 bytes: the next three moves, whole.
  EXPECT_EQ(inner.text, "B8 03 43 83 C3 B8 04 44 84 C4 B8 05 45 85 C5");
}

// The margin refuses a start one fixed byte from another place; the
// start-only method, without it, takes it.
TEST(FunctionSignatures, StartOnlyTakesWhatTheMarginRefuses) {
  const Module module = make_module();
  const FunctionSignatureMaker maker(module.image);
  const auto start_only = maker.make_start_only(module.file.function_rvas[OneByteApartA]);
  ASSERT_TRUE(start_only);
  EXPECT_EQ(start_only->text, "48 89 5C 24 08 57 48 83 EC 20 48 8B D9 48 8B F9 B8 01 00 00 00");
  EXPECT_FALSE(maker.make_start_only(module.file.function_rvas[Callee]));
}

TEST(FunctionSignatures, ExportsLeadToListedStartsThroughThunks) {
  const Module module = make_module();
  const std::vector<NamedFunction> exported = exported_functions(module.image);
  ASSERT_EQ(exported.size(), 3u);
  EXPECT_EQ(exported[0].name, "callee");
  EXPECT_EQ(exported[1].name, "through_thunk");
  EXPECT_EQ(exported[1].rva, module.file.function_rvas[UniqueStart]);
  EXPECT_EQ(exported[2].rva, module.file.function_rvas[UniqueStart]);
}

// Forty copies of one tiny function: the middle ones have the same bytes
// around them however far a window reaches, and nothing names them.
TEST(FunctionSignatures, NoneForAFunctionWithoutAnythingOfItsOwn) {
  const binfile::testing::TestFile file = binfile::testing::make_pe_file(std::vector<Code>(40, tiny));
  const auto image = binfile::parse_binary_image(file.bytes);
  ASSERT_TRUE(image.has_value()) << image.error();
  EXPECT_TRUE(FunctionSignatureMaker(*image).make(file.function_rvas[20]).empty());
}

}  // namespace
}  // namespace hookcheck
