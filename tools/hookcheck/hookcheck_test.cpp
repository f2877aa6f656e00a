#include "hookcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "binfile/binary_image.h"
#include "binfile/test_files.h"
#include "corvane/gamedata/game_data.h"
#include "corvane/offsets/checker.h"
#include "corvane/offsets/engine.h"
#include "corvane/offsets/table.h"
#include "corvane/resolve/resolved_module.h"
#include "corvane/resolve/schema.h"
#include "fakes/game_builds.h"
#include "platform/module_image.h"
#include "signature/scanner.h"

namespace hookcheck {
namespace {

using binfile::testing::Code;

// What one run left behind. The streams are kept apart because the tests also check which of them
// a message went to: a row that does not fit is reported on out, while a file that cannot be read
// goes to err.
struct Result {
  int status;
  std::string out;
  std::string err;
};

// Takes the arguments by value, so a test can pass a braced list; the vector then lives until run
// returns, which the span that run receives needs. The program name is not part of the list.
Result run_with(std::vector<std::string> arguments) {
  std::ostringstream out;
  std::ostringstream err;
  // Run to its end before either buffer is read, since str() copies what the stream holds at that
  // moment.
  const int status = run(arguments, out, err);
  return {status, out.str(), err.str()};
}

// GoogleTest makes a new fixture object for each test, so directory_ is computed anew and two
// tests do not see each other's files. The initializer asks for the current test's name, which
// exists because the object is built while that test is running.
class HookcheckTest : public ::testing::Test {
 protected:
  const std::filesystem::path& directory() const { return directory_; }

  // Creates the file or replaces one of the same name; several tests rely on that when they write
  // corvane.local.toml twice. Returns the full path, which is what the tool prints in its
  // messages. Text is passed as a pair of string iterators, which the vector parameter turns into
  // bytes.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path path = directory_ / name;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file, so the tool can open it as soon as write returns.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  // Must come before the first write, because an ofstream does not create missing parent
  // directories.
  void SetUp() override { std::filesystem::create_directories(directory_); }
  // Also runs after a failed ASSERT in the test body, so an aborted test leaves no directory
  // behind.
  void TearDown() override { std::filesystem::remove_all(directory_); }

 private:
  // Of this run alone: the same test may run from another build tree at the
  // same time.
  std::filesystem::path directory_ =
      std::filesystem::temp_directory_path() /
      ("hookcheck_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
       std::to_string(std::random_device{}()));
};

// One function of each verdict; the last one is cut off by the end of the
// code section. The functions start at 16-byte boundaries with int3 padding
// between them.
const std::vector<Code> test_functions = {
    {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x20, 0xC3},  // push rbp; mov rbp, rsp; sub rsp, 32; ret
    {0xC3},                                                  // ret, then int3 padding
    {0x31, 0xC0, 0xC3, 0x48, 0x89, 0xC8, 0xC3},              // xor eax, eax; ret; code: hot-patched
    {0xE2, 0x10, 0x90, 0x90, 0x90, 0x90},                    // loop out of the copied bytes
    {0x74, 0x01, 0x90, 0x90, 0x90, 0x90, 0xC3},              // je to a copied instruction
    {0x48, 0x8B, 0x05, 0x10, 0x00, 0x00, 0x00, 0xC3},        // mov rax, [rip+x]
    {0x06, 0x90, 0x90, 0x90, 0x90, 0x90},                    // no such instruction in long mode
    // mov rax, imm64; add rax, imm32: 16 bytes, so that code lies right above the next
    {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8, 0x48, 0x05, 1, 2, 3, 4},
    {0x31, 0xC0, 0xC3, 0x48, 0x89, 0xC8, 0xC3},  // the same short function, without padding above
    {0x48, 0xB8, 0x01, 0x02},                    // mov rax, imm64 cut short
};

// Instructions are taken until their lengths reach the default of five bytes. For 0x1000 that is
// 1+3=4, still too short, then 4 more for 8 in total, so the line says 1,3,4. At 0x1010 the ret
// gives one byte and four int3 padding bytes supply the rest.
TEST_F(HookcheckTest, InspectsEveryFunctionTheExceptionDirectoryLists) {
  const std::string file = write("module.dll", binfile::testing::make_pe_file(test_functions).bytes);
  const Result result = run_with({file});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  // The short function at 0x1020 ends after 2+1=3 bytes and real code follows, so it cannot take a
  // five-byte jump; the padding above it makes room for hot_patch. The same bytes at 0x1080 are
  // refused, because the function at 0x1070 fills its 16 bytes up to that address. At 0x1030 the
  // loop ends at 0x1032 and goes 0x10 further, to 0x1042, past the five copied bytes; the je at
  // 0x1040 lands on 0x1043, the start of a copied instruction, and is accepted.
  EXPECT_EQ(result.out,
            "0x1000 ok 1,3,4 jump\n"
            "0x1010 ok 1,1,1,1,1 jump\n"
            "0x1020 ok 2,1,3 hot_patch\n"
            "0x1030 refused:unsupported_branch 2,1,1,1 -\n"
            "0x1040 ok 2,1,1,1 jump\n"
            "0x1050 ok 7 jump\n"
            "0x1060 refused:unsupported_instruction - -\n"
            "0x1070 ok 10 jump\n"
            "0x1080 refused:function_too_short 2,1,3 -\n"
            "0x1090 refused:unsupported_instruction - -\n");
}

// Also with the .symtab described by 16,000 headers, which is read once.
TEST_F(HookcheckTest, InspectsTheFunctionSymbolsOfAnElfFile) {
  // The second and third functions are the same single ret. The second is followed by int3 padding
  // up to the next 16-byte boundary and can be hooked; the third is the last in the section, so
  // there is nothing after it to borrow.
  binfile::testing::TestFile module =
      binfile::testing::make_elf_file({test_functions[0], test_functions[1], test_functions[1]});
  binfile::testing::TestFile repeated = module;
  binfile::testing::repeat_symbol_table(repeated, 16000, 0);
  // Both files must give the same three lines: a symbol table named by many headers must not list
  // its functions more than once.
  for (const std::string& file : {write("module.so", module.bytes), write("repeated.so", repeated.bytes)}) {
    SCOPED_TRACE(file);
    const Result result = run_with({file});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "0x1000 ok 1,3,4 jump\n"
              "0x1010 ok 1,1,1,1,1 jump\n"
              "0x1020 refused:function_too_short 1 -\n");  // the section ends after its ret
  }
}

// With addresses given, the exception directory is not what selects the lines: output follows the
// order of the --rva options, not the order of the addresses. The values are hexadecimal with or
// without a prefix, so 1000 means 0x1000, and 0X is taken like 0x.
TEST_F(HookcheckTest, InspectsTheGivenAddressesInTheirOrder) {
  const std::string file = write("module.dll", binfile::testing::make_pe_file(test_functions).bytes);
  // A minimum of nine bytes makes the tool take more instructions than the default does. At 0x1050
  // the 7-byte mov is followed by the ret and one int3, 7+1+1=9; at 0x1000 the first three give 8,
  // so the ret is added. The last address is the largest 64-bit value, which checks that adding a
  // length to it does not wrap round into the image.
  const Result result = run_with({"--min-bytes", "9", "--rva", "0x1050", "--rva", "1000", "--rva", "0X100000", "--rva",
                                  "0xffffffffffffffff", file});
  // A refused address is a result, not an error, so the status stays 0.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out,
            "0x1050 ok 7,1,1 jump\n"
            "0x1000 ok 1,3,4,1 jump\n"
            "0x100000 refused:unreadable_target - -\n"  // .pdata: data, not code
            "0xffffffffffffffff refused:unreadable_target - -\n");
}

// One line per file, in the given order; a file that cannot be read is
// reported and the others are still summarized.
TEST_F(HookcheckTest, SummarizesEachFile) {
  const std::string pe = write("module.dll", binfile::testing::make_pe_file(test_functions).bytes);
  const std::string elf = write(
      "module.so", binfile::testing::make_elf_file({test_functions[0], test_functions[1], test_functions[1]}).bytes);
  const std::string missing = pe + ".missing";
  const Result result = run_with({"--summary", pe, missing, elf});
  // The missing file alone causes the 1. The refused functions in the two modules would leave the
  // status at 0.
  EXPECT_EQ(result.status, 1);
  // The counts agree with the per-function test: ok=6 includes the hot-patched function, so
  // hot_patch is a part of ok and not a further verdict. The sum that must give inspected is 6 ok
  // + 2 + 1 + 1 refused = 10. For the ELF file it is 2+1=3.
  EXPECT_EQ(result.out, pe +
                            " inspected=10 ok=6 hot_patch=1 unreadable_target=0 unsupported_instruction=2 "
                            "function_too_short=1 unsupported_branch=1\n" +
                            elf +
                            " inspected=3 ok=2 hot_patch=0 unreadable_target=0 unsupported_instruction=0 "
                            "function_too_short=1 unsupported_branch=0\n");
  EXPECT_EQ(result.err, "hookcheck: " + missing + ": cannot open the file\n");

  // Here --summary stands after the file, so options are accepted in any position. Address 0x0
  // lies below the first section and is counted as an unreadable target.
  const Result given = run_with({"--rva", "0x1000", "--rva", "0x0", pe, "--summary"});
  EXPECT_EQ(given.status, 0);
  EXPECT_EQ(given.out, pe + " inspected=2 ok=1 hot_patch=0 unreadable_target=1 unsupported_instruction=0 "
                            "function_too_short=0 unsupported_branch=0\n");
}

// These mistakes end the run with status 2 and nothing on out, so a script can tell a wrong call
// from a file that failed, which gives 1.
TEST_F(HookcheckTest, RefusesBadArguments) {
  const std::string file = write("module.dll", binfile::testing::make_pe_file(test_functions).bytes);
  // Each case stands for one rule. With "--rva", "1000" the number is consumed as the option's
  // value, so what is missing is the file. 0x10000000000000000 is 2 to the 64th, one more than the
  // largest address accepted in the test above, and must be refused instead of being cut down to
  // 0. "5x" and "12g" check that a value is read to its end and not just up to the first wrong
  // character.
  const struct {
    std::vector<std::string> arguments;
    const char* message;
  } cases[] = {
      {{}, "no FILE given"},
      {{"--min-bytes"}, "--min-bytes needs a value"},
      {{"--min-bytes", "0", file}, "--min-bytes takes a number from 1 to 4096, not '0'"},
      {{"--min-bytes", "5x", file}, "--min-bytes takes a number from 1 to 4096, not '5x'"},
      {{"--min-bytes", "99999", file}, "--min-bytes takes a number from 1 to 4096, not '99999'"},
      {{"--rva", "1000"}, "no FILE given"},
      {{"--rva", "0x", file}, "--rva takes a hexadecimal address, not '0x'"},
      {{"--rva", "12g", file}, "--rva takes a hexadecimal address, not '12g'"},
      {{"--rva", "0x10000000000000000", file}, "--rva takes a hexadecimal address, not '0x10000000000000000'"},
      {{"--verbose", file}, "unknown option --verbose"},
      {{file, file}, "one FILE only without --summary"},
      {{"--summary"}, "no FILE given"},
      {{"--game"}, "--game needs a value"},
      {{"--game", ".", file}, "--game takes no FILE, --rva or --summary"},
      {{"--summary", "--game", "."}, "--game takes no FILE, --rva or --summary"},
      {{"--game", ".", "--gamedata"}, "--gamedata needs a value"},
      {{"--gamedata", "corvane.local.toml", file}, "--gamedata needs --game or --make-gamedata"},
      {{"--make-gamedata"}, "--make-gamedata needs a value"},
      {{"--make-gamedata", ".", "--game", "."}, "--make-gamedata takes no option but --gamedata and no FILE"},
      {{"--make-gamedata", ".", file}, "--make-gamedata takes no option but --gamedata and no FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Result result = run_with(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    // The whole of err is compared: one line with the reason, then the usage line, and nothing
    // after it.
    EXPECT_EQ(result.err, std::string("hookcheck: ") + c.message +
                              "\nusage: hookcheck [--summary] [--min-bytes N] [--rva HEX]... FILE...\n");
  }
}

TEST_F(HookcheckTest, RefusesFilesItCannotRead) {
  const std::vector<std::uint8_t> good = binfile::testing::make_pe_file(test_functions).bytes;
  // The cuts depend on the layout of the generated file: the optional header starts at 0x98 and is
  // 0xF0 bytes long, so the section table starts at 0x188. Cutting at 0x100 ends the file within
  // the optional header; cutting at 0x190 leaves that header whole and keeps eight bytes of the
  // first 40-byte section header.
  const std::string no_optional_header = write("short.dll", {good.begin(), good.begin() + 0x100});
  const std::string no_section_table = write("shorter.dll", {good.begin(), good.begin() + 0x190});
  const std::string text = write("notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
  // Adding a suffix to the path of a file just written gives a name in a directory that exists, so
  // what fails is opening the file itself.
  const std::string missing = write("placeholder", {}) + ".missing";
  binfile::testing::TestFile overlapping = binfile::testing::make_elf_file(test_functions);
  // Unlike the 16,000 repeats with a last argument of 0, which are read as one table, these 200
  // with 1 are to be refused: what the tables claim together is more than the file can hold, and
  // the limit keeps a small file from causing a huge amount of reading.
  binfile::testing::repeat_symbol_table(overlapping, 200, 1);
  const std::string overlapping_tables = write("overlapping.so", overlapping.bytes);
  const struct {
    std::string file;
    const char* message;
  } cases[] = {
      {no_optional_header, "malformed PE file: truncated optional header"},
      {no_section_table, "malformed PE file: truncated section table"},
      {text, "not a PE32+ or ELF64 file"},
      {missing, "cannot open the file"},
      {overlapping_tables, "malformed ELF file: the symbol tables claim more than the file holds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Result result = run_with({c.file});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "hookcheck: " + c.file + ": " + c.message + "\n");
  }
}

// Asked-for help is a normal result: status 0 and text on out, where a wrong call prints the same
// usage line on err with status 2. The searched pieces are the two output formats and an option
// that the short usage line does not mention.
TEST_F(HookcheckTest, HelpDocumentsTheOutput) {
  for (const char* option : {"--help", "-h"}) {
    const Result result = run_with({option});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("usage: hookcheck [--summary] [--min-bytes N] [--rva HEX]... FILE...\n"))
        << result.out;
    EXPECT_NE(result.out.find("<rva> <verdict> <lengths> <patch>"), std::string::npos);
    EXPECT_NE(result.out.find("<file> inspected=N ok=N hot_patch=N"), std::string::npos);
    EXPECT_NE(result.out.find("--make-gamedata DIR"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
}

// ---- --game -----------------------------------------------------------

namespace offsets = corvane::offsets;

// Splits at newlines and drops them. A newline at the end of the text adds no empty element, so
// the size of the result is the number of printed lines, which several tests compare with the size
// of the offset table.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The name of the server module in the fake game, which differs by platform prefix. Printed lines
// start with this file name, while the sections of a game-data file say "server.dll" on both
// platforms.
const std::string server_file = std::string(platform::library_prefix) + "server.dll";

// The line of a row as the fake game's files give it, up to its listing: its
// code lies in the files at the offsets, and its objects in zero-filled
// memory.
std::string fitting_line_start(const offsets::OffsetEntry& entry, std::string_view source) {
  // The engine module's name carries no prefix, so the two modules cannot share one rule for the
  // expected name.
  const std::string module = entry.module == offsets::GameModule::Engine ? "engine.dll" : server_file;
  const std::string memory = offsets::is_code(entry.kind) ? "executable memory" : "zero-filled writable memory";
  return fmt::format("{} {} {:#x} {} from {}: inside the image; {}; ", module, entry.name, entry.offset,
                     offsets::kind_name(entry.kind), source, memory);
}

// A leaf function of the Windows build has no unwind entry, so it is
// unlisted there.
void expect_fits(const std::string& line, const offsets::OffsetEntry& entry, std::string_view source) {
  // The start is checked with an ASSERT because the substr below would throw on a line shorter
  // than start. The ASSERT leaves just this helper; the calling test goes on with its next row.
  const std::string start = fitting_line_start(entry, source);
  ASSERT_TRUE(line.starts_with(start)) << line;
  const std::string_view listing = std::string_view(line).substr(start.size());
  // A listed start is accepted for code alone. An object lies in data and cannot be in the
  // function listing, so for it "unlisted" is the one right answer.
  EXPECT_TRUE(listing.starts_with("unlisted; ") ||
              (offsets::is_code(entry.kind) && listing.starts_with("a listed start; ")))
      << line;
  // A hook target has one more part in its line, the verdict on its first instructions, and must
  // take the plain jump; hot_patch would not pass here.
  if (entry.kind == offsets::OffsetKind::HookTarget) {
    EXPECT_TRUE(line.find("; hook: ok ") != std::string::npos && line.ends_with(" jump; fits")) << line;
  } else {
    EXPECT_TRUE(line.ends_with("; fits")) << line;
  }
}

TEST_F(HookcheckTest, EveryOffsetFitsTheFakeGamesFiles) {
  const Result result = run_with({"--game", HOOKCHECK_GAME_DIR});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = lines_of(result.out);
  // One line per row of the table and one image-size line for each of the two modules.
  ASSERT_EQ(lines.size(), std::size(offsets::offset_table) + 2) << result.out;
  EXPECT_TRUE(lines[0].starts_with("engine.dll image size 0x")) << lines[0];
  // Moves on only for lines that describe a row, so the test also requires the rows to be printed
  // in the order of the table.
  std::size_t row = 0;
  for (const std::string& line : lines) {
    if (line.find(" image size ") != std::string::npos) continue;
    expect_fits(line, offsets::offset_table[row++], "the compiled-in table");
  }
}

// A game directory with the fake engine module and the given server module.
std::filesystem::path game_directory(const std::filesystem::path& directory, const std::string& server_name,
                                     const std::vector<std::uint8_t>& server) {
  // The engine goes into a subdirectory and the server module into the root, the layout in which
  // --game looks for them. Creating the subdirectory creates the root as well.
  const std::filesystem::path retail = directory / "bin" / "x64_retail";
  std::filesystem::create_directories(retail);
  // copy_file throws if the target exists, so a caller must pass a directory that has not been
  // used before; the tests name one per case.
  std::filesystem::copy_file(std::filesystem::path(HOOKCHECK_GAME_DIR) / "bin" / "x64_retail" / "engine.dll",
                             retail / "engine.dll");
  std::ofstream(directory / server_name, std::ios::binary)
      .write(reinterpret_cast<const char*>(server.data()), static_cast<std::streamsize>(server.size()));
  return directory;
}

// Gives the first line with the prefix. Callers end the prefix with a space, so that a row name
// cannot match a longer name that begins with it. If nothing matches, the returned text tells what
// was looked for, and the failing comparison shows it.
std::string line_of(const std::string& out, const std::string& prefix) {
  for (const std::string& line : lines_of(out)) {
    if (line.starts_with(prefix)) return line;
  }
  return "no line for " + prefix;
}

// The server offsets the tests build modules around, from the plugin's own
// declarations.
namespace server = corvane::offsets::server;
// The offset around which the test modules are placed. Being a compile-time constant of the
// plugin's table, it moves the built modules along when the table changes.
constexpr std::uint32_t usercmd = server::some_run_usercmd_func.offset;
// Where a moved function that holds the user-command offset begins.
constexpr std::uint32_t moved_start = usercmd - 0x10;

// A server module of another build: the user-command function starts 0x10
// bytes before the offset, and the image ends before the other functions.
// The directory is read as it is, whichever build of hookcheck reads it: a
// PE build's server.dll, or the native fakes' libserver.dll.
TEST_F(HookcheckTest, NamesEachOffsetThatDoesNotFitAModuleOfAnotherBuild) {
  // Parentheses give 0x50 bytes of nop; braces would give a function of the two bytes 0x50 and
  // 0x90. As each nop is one byte long, the hook verdict below reads 1,1,1,1,1.
  const Code moved(0x50, 0x90);
  const std::vector<std::uint8_t> file = binfile::testing::make_pe_file({moved}, moved_start).bytes;
  const std::uint64_t image_size = binfile::parse_binary_image(file)->image_size;
  // The expected texts hold only while one offset lies below the first section and another beyond
  // the image. If the table changes so that this is no longer so, the test stops here and not at a
  // confusing difference in a line.
  ASSERT_LT(server::client_fully_connected.offset, moved_start);  // in no section
  ASSERT_GT(server::run_null_command.offset, image_size);
  for (const std::string server_name : {"server.dll", "libserver.dll"}) {
    // A directory for each name, so that a game never holds both server modules, which the tool
    // refuses.
    const std::filesystem::path game = game_directory(directory() / server_name, server_name, file);
    const Result result = run_with({"--game", game.string()});
    EXPECT_EQ(result.status, 1) << server_name;
    EXPECT_EQ(result.err, "") << server_name;
    const auto line = [&](std::string_view name) {
      return line_of(result.out, server_name + " " + std::string(name) + " ");
    };
    // The hook part says ok and the row is still refused: the first part judges the instructions
    // at the address, the last one whether the address is where a function starts. The offset lies
    // 0x10 into the listed function, so hooking it would patch the middle of a function.
    EXPECT_EQ(line("SomeRunUsercmdFunc"),
              fmt::format("{} SomeRunUsercmdFunc {:#x} hook target from the compiled-in table: inside the image; "
                          "executable memory; inside the "
                          "listed function {:#x}..{:#x}; hook: ok 1,1,1,1,1 jump; refused: is inside the listed "
                          "function {:#x}..{:#x}",
                          server_name, usercmd, moved_start, moved_start + 0x50, moved_start, moved_start + 0x50));
    EXPECT_EQ(line("client_fully_connected"), fmt::format("{} client_fully_connected {:#x} function from the "
                                                          "compiled-in table: inside the image; no section; unlisted; "
                                                          "refused: is not in executable memory",
                                                          server_name, server::client_fully_connected.offset));
    // Beyond the image there is nothing to look up, so the line goes straight to the refusal
    // without naming memory, listing or hook.
    EXPECT_EQ(line("run_null_command"),
              fmt::format("{} run_null_command {:#x} function from the compiled-in table: outside the image of {:#x} "
                          "bytes; refused: lies "
                          "outside the image of {:#x} bytes",
                          server_name, server::run_null_command.offset, image_size, image_size));
    // A server module that does not fit must not affect the engine's rows, which are judged
    // against their own file.
    for (const std::string& engine_line : lines_of(result.out)) {
      if (engine_line.starts_with("engine.dll ") && engine_line.find(" image size ") == std::string::npos) {
        EXPECT_TRUE(engine_line.ends_with("; fits")) << engine_line;
      }
    }
  }
}

// Overwrites four bytes in the host's byte order, which is that of the file on a little-endian
// machine. The position need not be aligned, but at + 4 must not exceed the size, since nothing
// here checks it.
void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The hook target's five bytes start and end in code, with a byte of data
// between: each part counts, as each page does for the plugin. And the
// start of a fragment (an entry chained to another) is no listed start.
TEST_F(HookcheckTest, JudgesEveryPartOfARowAndNoFragmentAsAStart) {
  std::vector<std::uint8_t> spanning = binfile::testing::make_pe_file({Code(0x50, 0x90)}, moved_start).bytes;
  // Entry 3 of the data directories, eight bytes each, describes the exception directory, and its
  // size is the second half of the entry. With a size of 0 no function is listed, so the row is
  // reported as unlisted and only the memory decides.
  put32(spanning, binfile::testing::pe_data_directories + 3 * 8 + 4, 0);  // no exception directory
  // The number of sections in the file header. It must agree with the three headers written below,
  // or the last one would not be read.
  spanning[0x86] = 3;
  // Rewrites one 40-byte section header in place: virtual size, address, size in the file,
  // position in the file and flags. The three sections share the same bytes at 0x400, so they
  // differ only in where they lie in memory and in what is allowed there.
  const auto section = [&](std::size_t index, std::uint64_t rva, std::uint32_t size, std::uint32_t characteristics) {
    const std::size_t header = 0x98 + 0xF0 + 40 * index;
    put32(spanning, header + 8, size);
    put32(spanning, header + 12, static_cast<std::uint32_t>(rva));
    put32(spanning, header + 16, 0x200);
    put32(spanning, header + 20, 0x400);
    put32(spanning, header + 36, characteristics);
  };
  // The first section starts 0x10 below the hook and is 0x12 long, so it holds the hook's bytes 0
  // and 1. The next holds byte 2 and the third begins at byte 3. A check of the first and last
  // byte alone would find code at both ends.
  section(0, moved_start, 0x12, 0x60000020);  // code, to two bytes into the hook's five
  section(1, usercmd + 2, 0x1, 0xC0000040);   // data
  section(2, usercmd + 3, 0x3d, 0x60000020);  // code
  const Result across = run_with({"--game", game_directory(directory() / "across", "server.dll", spanning).string()});
  EXPECT_EQ(across.status, 1);
  const std::string hook_line = line_of(across.out, "server.dll SomeRunUsercmdFunc ");
  // The code parts can be read and executed, the data part read and written. Reading is what they
  // have in common, and so the whole range is called read-only memory.
  EXPECT_TRUE(
      hook_line.starts_with(fmt::format("server.dll SomeRunUsercmdFunc {:#x} hook target from the compiled-in table: "
                                        "inside the image; read-only memory; unlisted; hook: ",
                                        usercmd)))
      << hook_line;
  EXPECT_TRUE(hook_line.ends_with("; refused: is not in executable memory")) << hook_line;

  // The user-command offset starts an entry chained to the one before it.
  std::vector<binfile::testing::Code> parts(6, Code(0x10, 0x90));
  // Six functions of 0x10 bytes start at moved_start, so the second one starts exactly at the
  // user-command offset. Its unwind entry names entry 0 as the one it is chained to, which makes
  // it a continuation of that function. The row is therefore said to lie inside the range although
  // it equals the beginning of it.
  const Result fragment = run_with(
      {"--game",
       game_directory(directory() / "fragment", "server.dll",
                      binfile::testing::make_pe_file(
                          parts, {{moved_start, usercmd, std::nullopt}, {usercmd, usercmd + 0x10, 0}}, moved_start)
                          .bytes)
           .string()});
  EXPECT_EQ(fragment.status, 1);
  EXPECT_EQ(
      line_of(fragment.out, "server.dll SomeRunUsercmdFunc "),
      fmt::format(
          "server.dll SomeRunUsercmdFunc {0:#x} hook target from the compiled-in table: inside the image; executable "
          "memory; "
          "inside the listed function {0:#x}..{1:#x}, a fragment of the function at {2:#x}; hook: ok "
          "1,1,1,1,1 jump; refused: is inside the listed function {0:#x}..{1:#x}, a fragment of the "
          "function at {2:#x}",
          usercmd, usercmd + 0x10, moved_start));
}

// The fake game's server module with zeros in its file where a code row
// lies: code may be written there at run time, but nothing can be judged.
TEST_F(HookcheckTest, ARowWhoseCodeIsZerosInTheFileDoesNotFit) {
  const auto image = binfile::read_binary_image(std::filesystem::path(HOOKCHECK_GAME_DIR) / server_file);
  ASSERT_TRUE(image) << image.error();
  // One code row of each kind: a plain function and a hook target. A hook target gets no hook
  // verdict in this case, since there are no instructions to look at, and so both rows share one
  // expected text.
  for (const offsets::OffsetEntry& entry : {server::run_null_command.row(), server::some_run_usercmd_func.row()}) {
    SCOPED_TRACE(entry.name);
    const binfile::Section* section = image->section_at(entry.offset);
    ASSERT_NE(section, nullptr);
    // A copy per row, so that just the code of the row under test is cleared while the other one
    // stays intact.
    std::vector<std::uint8_t> bytes = image->bytes;
    // Turns the address into a position in the file: the section's place in the file plus the
    // distance from the section's start. With a section at address 0x1000 stored at 0x400, offset
    // 0x1010 would be at 0x410. The unwind data is left alone, which is why the row still counts
    // as a listed start.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(section->file_offset + entry.offset - section->rva), 0x10,
                std::uint8_t{0});
    const Result result =
        run_with({"--game", game_directory(directory() / std::string(entry.name), server_file, bytes).string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(
        line_of(result.out, server_file + " " + std::string(entry.name) + " "),
        fitting_line_start(entry, "the compiled-in table") + "a listed start; refused: the file holds no code there");
  }
}

// A section of a game-data file for the build of the module file, as
// hookcheck reads its identity, stating the given rows.
std::string section_for(const std::filesystem::path& module_file, std::string_view name, std::string_view rows) {
  // The size and time stamp are read from the file itself, so the section applies to exactly this
  // build. If the file cannot be read, the result is a comment line with the reason and no
  // section, and the test then fails on what the tool prints.
  const auto image = binfile::read_binary_image(module_file);
  if (!image) return "# unreadable: " + image.error() + "\n";
  std::string text = fmt::format("[[module]]\nname = \"{}\"\nimage_size = {:#x}\n", name, image->image_size);
  // Not every image has a time stamp. Its line is left out then, which moves the rows up by one
  // line; the tests that compare line numbers allow for that.
  if (image->time_stamp) text += fmt::format("time_stamp = {:#x}\n", *image->time_stamp);
  // The text of the rows is appended unchanged. A caller may begin it with the header of another
  // table, as the layout test does, and then the rows table stays empty.
  return text + "[module.rows]\n" + std::string(rows);
}

namespace engine = corvane::offsets::engine;

// Defined before fake_engine, which is built from it: objects of one source file are initialized
// in the order of their definitions.
const std::filesystem::path fake_game = HOOKCHECK_GAME_DIR;
const std::filesystem::path fake_engine = fake_game / "bin" / "x64_retail" / "engine.dll";

TEST_F(HookcheckTest, ChecksTheRowsAGameDataFileGivesForTheDirectorysBuild) {
  // Each stated row at another listed start, and a section of another build
  // that must not count.
  const std::string text =
      section_for(fake_engine, "engine.dll",
                  fmt::format("create_fake_client = {:#x}\n", engine::some_sub_func_connect.offset)) +
      section_for(fake_game / server_file, "server.dll",
                  fmt::format("run_null_command = {:#x}\n", server::player_by_index.offset)) +
      "[[module]]\nname = \"server.dll\"\nimage_size = 0x1000\n[module.rows]\nplayer_by_index = 0x10\n";
  // The last section names the server module with an image size of 0x1000, which is not that of
  // the fake build. Had it been applied, player_by_index would move to 0x10 and its line below
  // would not match.
  const std::string file = write("corvane.local.toml", {text.begin(), text.end()});
  const Result result = run_with({"--game", fake_game.string(), "--gamedata", file});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(lines_of(result.out).size(), std::size(offsets::offset_table) + 2) << result.out;
  // The entry is a copy, so the two stated rows can be given their new offset for the comparison
  // without touching the table. Rows that the file does not state must still be reported as coming
  // from the compiled-in table.
  for (offsets::OffsetEntry entry : offsets::offset_table) {
    std::string_view source = "the compiled-in table";
    if (entry.name == engine::create_fake_client.name || entry.name == server::run_null_command.name) {
      entry.offset = entry.name == engine::create_fake_client.name ? engine::some_sub_func_connect.offset
                                                                   : server::player_by_index.offset;
      // The output names the file without its directory, though the whole path was passed.
      source = "corvane.local.toml";
    }
    const std::string module = entry.module == offsets::GameModule::Engine ? "engine.dll" : server_file;
    expect_fits(line_of(result.out, module + " " + std::string(entry.name) + " "), entry, source);
  }

  // A stated row that does not fit fails the directory.
  const std::string inside =
      section_for(fake_game / server_file, "server.dll", fmt::format("SomeRunUsercmdFunc = {:#x}\n", usercmd + 1));
  // One byte past the start is still in executable memory and within the same function, so the
  // refusal can come only from the listing check. This replaces the game-data file written above.
  const Result refused = run_with(
      {"--game", fake_game.string(), "--gamedata", write("corvane.local.toml", {inside.begin(), inside.end()})});
  EXPECT_EQ(refused.status, 1);
  const std::string line = line_of(refused.out, server_file + " SomeRunUsercmdFunc ");
  EXPECT_TRUE(
      line.starts_with(fmt::format("{} SomeRunUsercmdFunc {:#x} hook target from corvane.local.toml: inside "
                                   "the image; executable memory; inside the listed function {:#x}..",
                                   server_file, usercmd + 1, usercmd)))
      << line;
  EXPECT_NE(line.find("; refused: is inside the listed function "), std::string::npos) << line;
}

// A row the file gives as a signature is searched in the file's code: one
// made of the hook target's own first bytes is found there and judged, and
// one that nothing holds is refused without a judgement.
TEST_F(HookcheckTest, TellsWhatEachSignatureSearchGave) {
  const auto image = binfile::read_binary_image(fake_game / server_file);
  ASSERT_TRUE(image);
  std::string own_bytes;
  // Twelve bytes from the start of the hook target, printed as two-digit hexadecimal numbers with
  // a space after each one.
  for (const std::uint8_t byte : image->code_at(usercmd).first(12)) own_bytes += fmt::format("{:02X} ", byte);
  const std::string text = section_for(fake_game / server_file, "server.dll",
                                       fmt::format("SomeRunUsercmdFunc.signature = \"{}\"\n"
                                                   "run_null_command.signature = \"F1 F1 F1 F1 F1 F1 F1 F1\"\n",
                                                   own_bytes));
  const Result result =
      run_with({"--game", fake_game.string(), "--gamedata", write("corvane.local.toml", {text.begin(), text.end()})});
  EXPECT_EQ(result.status, 1);
  // The rows follow the section's name, identity and table lines.
  const auto line = 5 + (image->time_stamp ? 1 : 0);
  // The row's line is 5, or 6 with a time stamp. Column 32 is the opening quote of the signature:
  // the name takes 18 characters, .signature 10 and the equals sign with its spaces 3, which makes
  // 31.
  const std::string found = line_of(result.out, server_file + " SomeRunUsercmdFunc ");
  EXPECT_TRUE(
      found.starts_with(fmt::format("{} SomeRunUsercmdFunc {:#x} hook target by signature from "
                                    "corvane.local.toml: found by its signature at corvane.local.toml:{}:32; "
                                    "inside the image; executable memory; ",
                                    server_file, usercmd, line)))
      << found;
  EXPECT_TRUE(found.ends_with(" jump; fits")) << found;
  // A signature without a match gives no offset, so a dash stands in its place and there is no
  // judgement of memory or listing. This name is two characters shorter, and its quote is at
  // column 30.
  EXPECT_EQ(line_of(result.out, server_file + " run_null_command "),
            fmt::format("{} run_null_command - function by signature from corvane.local.toml: refused: not found by "
                        "its signature at corvane.local.toml:{}:30",
                        server_file, line + 1));
}

// Each layout value a file states, against the object it lies in.
TEST_F(HookcheckTest, ChecksTheLayoutValuesAGameDataFileStates) {
  const std::string text =
      section_for(fake_engine, "engine.dll", "[module.layout]\nclient.name = 0x20\n") +
      section_for(fake_game / server_file, "server.dll", "[module.layout]\nplayer.team = 0xfffe\n");
  const Result result =
      run_with({"--game", fake_game.string(), "--gamedata", write("corvane.local.toml", {text.begin(), text.end()})});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  // The rows of the table, the two image-size lines and one line for each of the two layout
  // values.
  EXPECT_EQ(lines_of(result.out).size(), std::size(offsets::offset_table) + 4) << result.out;
  EXPECT_EQ(line_of(result.out, "engine.dll layout "),
            "engine.dll layout client.name 0x20 from corvane.local.toml: fits");
  // At 0xfffe two bytes are left of the 0x10000, fewer than the value takes up, so a value that
  // starts within the object is refused because of its end.
  EXPECT_EQ(line_of(result.out, server_file + " layout "),
            server_file +
                " layout player.team 0xfffe from corvane.local.toml: refused: runs past the player entity of 0x10000 "
                "bytes");
}

// The parser's own text for a file it refuses, and nothing checked.
TEST_F(HookcheckTest, RefusesABadGameDataFile) {
  // An offset of 0x7fffffff is refused while the file is parsed, because the section states the
  // image size itself; no module has to be opened for that.
  const std::string beyond = section_for(fake_game / server_file, "server.dll", "run_null_command = 0x7fffffff\n");
  const std::string another_module = "[[module]]\nname = \"client.dll\"\nimage_size = 0x1000\n";
  const std::string unknown_row = section_for(fake_engine, "engine.dll", "no_such_row = 0x10\n");
  const struct {
    std::string name;
    std::string text;
    std::string_view message;
  } cases[] = {
      {"malformed.toml", "[[module]\n", ":1:"},
      {"beyond.toml", beyond, "lies outside the image"},
      {"module.toml", another_module, "client.dll"},
      {"row.toml", unknown_row, "no_such_row"},
      {"empty.toml", "", ""},
  };
  // The same file is parsed here directly with the plugin's schema, and the tool must print that
  // error unchanged. The message column is just a piece of it, to make sure that the file was
  // refused for the intended reason. An empty piece is found in any text, so for the empty file
  // the refusal alone counts.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = write(c.name, {c.text.begin(), c.text.end()});
    const auto parsed = corvane::gamedata::load_game_data(file, corvane::game_data_schema());
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.error().text().find(c.message), std::string::npos) << parsed.error().text();
    const Result result = run_with({"--game", fake_game.string(), "--gamedata", file});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "hookcheck: " + parsed.error().text() + "\n");
    EXPECT_TRUE(result.err.starts_with("hookcheck: " + file + ":")) << result.err;
  }
  // The loop wrote no file of this name, so it does not exist. The error has the same form, with
  // the path in front.
  const std::string missing = (directory() / "corvane.local.toml").string();
  const Result result = run_with({"--game", fake_game.string(), "--gamedata", missing});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("hookcheck: " + missing + ":")) << result.err;
}

// ---- --make-gamedata ---------------------------------------------------

std::filesystem::path module_file(const std::filesystem::path& game, offsets::GameModule module) {
  return module == offsets::GameModule::Engine ? game / "bin" / "x64_retail" / "engine.dll" : game / server_file;
}

// Made from the ordinary build: a section for every build of each module,
// each row's signature on one line at column 13. With it, --game finds
// every row, by the plugin's own resolution, in the builds that moved or
// relinked the code, and refuses the row whose code the ambiguous build
// holds twice; the ordinary build needs no search.
TEST_F(HookcheckTest, MakesSignaturesThatFindEachRowInOtherBuilds) {
  const Result result = run_with({"--make-gamedata", fake_game.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(run_with({"--make-gamedata", fake_game.string()}).out, result.out);

  std::vector<std::string> comments;
  std::size_t signatures = 0;
  for (const std::string& line : lines_of(result.out)) {
    if (line.starts_with("#")) comments.push_back(line);
    if (line.starts_with("signature")) {
      ++signatures;
      EXPECT_TRUE(line.starts_with("signature = \"") && line.ends_with("\"")) << line;
    }
  }
  EXPECT_EQ(signatures, std::size(offsets::offset_table));
  std::vector<std::string> identities;
  for (const offsets::GameModule module : {offsets::GameModule::Engine, offsets::GameModule::Server}) {
    const auto image = binfile::read_binary_image(module_file(fake_game, module));
    ASSERT_TRUE(image) << image.error();
    identities.push_back("# Signatures made by hookcheck --make-gamedata from " +
                         module_file(fake_game, module).filename().string() + " " +
                         corvane::gamedata::identity_text({image->image_size, image->time_stamp}));
  }
  EXPECT_EQ(comments, identities);
  EXPECT_TRUE(result.out.starts_with(identities[0] + "\n[[module]]\nname = \"engine.dll\"\n")) << result.out;
  const std::string file = write("corvane.gamedata.toml", {result.out.begin(), result.out.end()});

  const Result ordinary = run_with({"--game", fake_game.string(), "--gamedata", file});
  EXPECT_EQ(ordinary.status, 0) << ordinary.out;
  EXPECT_EQ(ordinary.out.find("by signature"), std::string::npos) << ordinary.out;

  const struct {
    std::string form;
    fakes::GameBuild build;
  } builds[] = {{"moved", fakes::GameBuild::Moved},
                {"rebuilt", fakes::GameBuild::Rebuilt},
                {"ambiguous", fakes::GameBuild::Ambiguous}};
  for (const auto& build : builds) {
    SCOPED_TRACE(build.form);
    const std::filesystem::path game = std::filesystem::path(HOOKCHECK_MISMATCHED_DIR) / build.form;
    const Result checked = run_with({"--game", game.string(), "--gamedata", file});
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(checked.status, build.build == fakes::GameBuild::Ambiguous ? 1 : 0) << checked.out;
    for (const offsets::OffsetEntry& row : offsets::offset_table) {
      const std::string module = row.module == offsets::GameModule::Engine ? "engine.dll" : server_file;
      const std::string line = line_of(checked.out, module + " " + std::string(row.name) + " ");
      const std::uint64_t offset = fakes::offset_in(build.build, row.kind, row.offset);
      if (build.build == fakes::GameBuild::Ambiguous && row.name == server::some_run_usercmd_func.name) {
        const std::string found =
            fmt::format("found 2 times, at {:#x}, {:#x}, by its signature at corvane.gamedata.toml:", offset,
                        fakes::ambiguous_copy_offset);
        EXPECT_NE(line.find(": refused: " + found), std::string::npos) << line;
        continue;
      }
      EXPECT_TRUE(
          line.starts_with(fmt::format("{} {} {:#x} {} by signature from corvane.gamedata.toml: found by its "
                                       "signature at corvane.gamedata.toml:",
                                       module, row.name, offset, offsets::kind_name(row.kind))))
          << line;
      EXPECT_TRUE(line.ends_with("; fits")) << line;
    }
  }

  // Made again from a build that only those signatures resolve: the same
  // signatures, since the code is the same, from the new build; none from
  // the build whose rows they do not all resolve.
  const auto without_comments = [](const std::string& text) {
    std::string kept;
    for (const std::string& line : lines_of(text)) {
      if (!line.starts_with("#")) kept += line + "\n";
    }
    return kept;
  };
  const std::filesystem::path mismatched = HOOKCHECK_MISMATCHED_DIR;
  const Result remade = run_with({"--make-gamedata", (mismatched / "moved").string(), "--gamedata", file});
  EXPECT_EQ(remade.status, 0) << remade.err;
  EXPECT_EQ(without_comments(remade.out), without_comments(result.out));
  const Result ambiguous = run_with({"--make-gamedata", (mismatched / "ambiguous").string(), "--gamedata", file});
  EXPECT_EQ(ambiguous.status, 1);
  EXPECT_EQ(ambiguous.out, "");
  EXPECT_NE(ambiguous.err.find(" SomeRunUsercmdFunc - hook target by signature from corvane.gamedata.toml: refused: "
                               "found 2 times"),
            std::string::npos)
      << ambiguous.err;

  // What the signatures cannot settle, a section for the build can, read
  // before them as the operator's file is read before the shipped one.
  const std::filesystem::path ambiguous_game = mismatched / "ambiguous";
  const std::uint64_t usercmd_there =
      fakes::offset_in(fakes::GameBuild::Ambiguous, offsets::OffsetKind::HookTarget, usercmd);
  const std::string local = section_for(module_file(ambiguous_game, offsets::GameModule::Server), "server.dll",
                                        fmt::format("SomeRunUsercmdFunc = {:#x}\n", usercmd_there));
  const Result settled = run_with({"--game", ambiguous_game.string(), "--gamedata",
                                   write("corvane.local.toml", {local.begin(), local.end()}), "--gamedata", file});
  EXPECT_EQ(settled.status, 0) << settled.out;
  EXPECT_TRUE(line_of(settled.out, server_file + " SomeRunUsercmdFunc ")
                  .starts_with(fmt::format("{} SomeRunUsercmdFunc {:#x} hook target from corvane.local.toml: inside",
                                           server_file, usercmd_there)))
      << settled.out;
  EXPECT_NE(line_of(settled.out, server_file + " run_null_command ").find(" by signature from corvane.gamedata.toml: "),
            std::string::npos)
      << settled.out;
}

// A row that does not fit the directory's build: its line as --game gives
// it, and no file at all.
TEST_F(HookcheckTest, MakesNoGameDataFromABuildWhoseRowsDoNotFit) {
  const std::vector<std::uint8_t> moved = binfile::testing::make_pe_file({Code(0x50, 0x90)}, moved_start).bytes;
  const std::filesystem::path game = game_directory(directory() / "moved", "server.dll", moved);
  const Result checked = run_with({"--game", game.string()});
  // The expected err is collected from the output of --game, so both modes have to word a refusal
  // in the same way and print the rows in the same order.
  std::string refused;
  for (const std::string& line : lines_of(checked.out)) {
    if (line.find("; refused: ") != std::string::npos) refused += "hookcheck: " + line + "\n";
  }
  // Without a refused row the comparison below would be between two empty strings and would prove
  // nothing.
  ASSERT_NE(refused, "");
  const Result result = run_with({"--make-gamedata", game.string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, refused);

  // Both server modules: which build to make from is not told.
  std::filesystem::copy_file(game / "server.dll", game / "libserver.dll");
  // The two files are identical, and the directory is refused nevertheless: the decision rests on
  // the names found, not on the contents.
  const Result both = run_with({"--make-gamedata", game.string()});
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err, "hookcheck: " + game.string() + ": holds both server.dll and libserver.dll\n");
}

TEST_F(HookcheckTest, AGameDirectoryWithoutTheModulesFails) {
  // Both problems are reported in one run, the engine first, so a missing engine does not hide a
  // missing server module. The engine is named by its full path; for the server the directory is
  // named, since two file names are possible.
  const Result result = run_with({"--game", directory().string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "hookcheck: " + (directory() / "bin" / "x64_retail" / "engine.dll").string() +
                            ": cannot open the file\nhookcheck: " + directory().string() +
                            ": holds neither server.dll nor libserver.dll\n");
  const Result made = run_with({"--make-gamedata", directory().string()});
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.out, "");
  // Both modes look for the modules in the same way and must give the same messages.
  EXPECT_EQ(made.err, result.err);
}

// --make-signatures over a module of one function unique from its start,
// then forty copies of one tiny function, the middle of which has nothing
// of its own to make a signature from.
TEST_F(HookcheckTest, MakesSignaturesForTheFunctionsNamed) {
  std::vector<Code> functions{{0x55, 0x48, 0x89, 0xE5, 0xB8, 1, 2, 3, 4, 0xB9, 5, 6, 7, 8, 0x5D, 0xC3}};
  functions.resize(41, Code{0xB0, 0x01, 0xC3});
  binfile::testing::TestFile module = binfile::testing::make_pe_file(functions);
  binfile::testing::add_exports(module, {{"copy", static_cast<std::uint32_t>(module.function_rvas[20])},
                                         {"unique", static_cast<std::uint32_t>(module.function_rvas[0])}});
  const std::string file = write("module.dll", module.bytes);
  const std::string unique_table =
      "[[signature]]\n"
      "name = \"unique\"\n"
      "signatures = [\n"
      "  { signature = \"55 48 89 E5 B8 01 02 03 04 B9 05 06 07 08\" },\n"
      "]\n\n";
  const std::string none = "hookcheck: " + file +
                           ": copy 0x1140: no signature from its start, before it, past its end, its strings, its "
                           "callers or inside it matches only once, with a margin of one byte, within 256 bytes\n";
  const std::string help = run_with({"--help"}).out;
  const std::string usage_line = help.substr(0, help.find('\n') + 1);
  const struct {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--make-signatures", file, "--function", "unique"}, 0, unique_table, ""},
      {{"--make-signatures", file, "--function", "0x1000"},
       0,
       "[[signature]]\nname = \"0x1000\"" + unique_table.substr(unique_table.find("\nsignatures")),
       ""},
      // Every export: each that gets none is named, the others written.
      {{"--make-signatures", file}, 1, unique_table, none},
      {{"--make-signatures", file, "--function", "missing"},
       1,
       "",
       "hookcheck: " + file + ": missing: no such export\n"},
      {{"--make-signatures", file, "--function", "0x1001"},
       1,
       "",
       "hookcheck: " + file + ": 0x1001: no listed function starts there\n"},
      {{"--function", "unique", file}, 2, "", "hookcheck: --function needs --make-signatures\n" + usage_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    const Result result = run_with(c.arguments);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

// --find-signatures over a module of two unique functions, with files of
// signatures as --make-signatures writes them and as a maintainer edits them.
TEST_F(HookcheckTest, FindsSignaturesAsTheResolverDoes) {
  const std::vector<Code> functions{{0x55, 0x48, 0x89, 0xE5, 0xB8, 1, 2, 3, 4, 0xB9, 5, 6, 7, 8, 0x5D, 0xC3},
                                    {0x55, 0x48, 0x89, 0xE5, 0xB8, 9, 10, 11, 12, 0xB9, 13, 14, 15, 16, 0x5D, 0xC3}};
  binfile::testing::TestFile module = binfile::testing::make_pe_file(functions);
  binfile::testing::add_exports(module, {{"first", 0x1000}, {"second", 0x1010}});
  const std::string file = write("module.dll", module.bytes);
  const Result made = run_with({"--make-signatures", file});
  ASSERT_EQ(made.status, 0) << made.err;
  const auto signatures = [&](const std::string& name, const std::string& text) {
    return write(name, std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  const std::string summary_of_two = "2 names: 2 found once, 0 not found, 0 found more than once, 0 refused\n";
  const std::string edited = signatures("edited.toml",
                                        "# by hand\n"
                                        "[[signature]]\n"
                                        "name = \"both\"\n"
                                        "signatures = [\n"
                                        "  { signature = \"B8 01 02 03 04\" , match_offset = -4 },\n"
                                        "  { signature = \"B8 09 0A 0B 0C\", match_offset = -4 },\n"
                                        "]\n"
                                        "\n"
                                        "[[signature]]\n"
                                        "name = \"nowhere\"\n"
                                        "signatures = [ { signature = \"0F 0B 0F 0B\" } ]\n"
                                        "\n"
                                        "[[signature]]\n"
                                        "name = \"prologue\"\n"
                                        "signature = \"55 48 89 E5\"\n");
  const std::string faulty = signatures("faulty.toml",
                                        "[[signature]]\n"
                                        "name = \"first\"\n"
                                        "signatures = [ { signature = \"55 48\", offset = 1 } ]\n");
  const struct {
    std::string signatures;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {signatures("made.toml", made.out), 0,
       "first found once at 0x1000\nsecond found once at 0x1010\n" + summary_of_two, ""},
      {edited, 1,
       "both refused: found at 0x1000 by its signature at " + edited + ":5:17, and at 0x1010 by its signature at " +
           edited +
           ":6:17\n"
           "nowhere not found\n"
           "prologue found 2 times\n"
           "3 names: 0 found once, 1 not found, 1 found more than once, 1 refused\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signatures);
    const Result result = run_with({"--find-signatures", file, c.signatures});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
  // The reader's fault, at the file's own line.
  const Result refused = run_with({"--find-signatures", file, faulty});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("hookcheck: " + faulty + ":3:")) << refused.err;
}

}  // namespace
}  // namespace hookcheck
