#include "hookcheck.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include "binfile/test_files.h"
#include "corvane/offsets/table.h"
#include "platform/module_image.h"

namespace hookcheck {
namespace {

using binfile::testing::Code;

struct Result {
  int status;
  std::string out;
  std::string err;
};

Result run_with(std::vector<std::string> arguments) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = run(arguments, out, err);
  return {status, out.str(), err.str()};
}

class HookcheckTest : public ::testing::Test {
 protected:
  const std::filesystem::path& directory() const { return directory_; }

  std::string write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::filesystem::path path = directory_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  void SetUp() override { std::filesystem::create_directories(directory_); }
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

TEST_F(HookcheckTest, InspectsEveryFunctionTheExceptionDirectoryLists) {
  const std::string file = write("module.dll", binfile::testing::make_pe_file(test_functions).bytes);
  const Result result = run_with({file});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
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
  binfile::testing::TestFile module =
      binfile::testing::make_elf_file({test_functions[0], test_functions[1], test_functions[1]});
  binfile::testing::TestFile repeated = module;
  binfile::testing::repeat_symbol_table(repeated, 16000, 0);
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

TEST_F(HookcheckTest, InspectsTheGivenAddressesInTheirOrder) {
  const std::string file = write("module.dll", binfile::testing::make_pe_file(test_functions).bytes);
  const Result result = run_with({"--min-bytes", "9", "--rva", "0x1050", "--rva", "1000", "--rva", "0X100000", "--rva",
                                  "0xffffffffffffffff", file});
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
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, pe +
                            " inspected=10 ok=6 hot_patch=1 unreadable_target=0 unsupported_instruction=2 "
                            "function_too_short=1 unsupported_branch=1\n" +
                            elf +
                            " inspected=3 ok=2 hot_patch=0 unreadable_target=0 unsupported_instruction=0 "
                            "function_too_short=1 unsupported_branch=0\n");
  EXPECT_EQ(result.err, "hookcheck: " + missing + ": cannot open the file\n");

  const Result given = run_with({"--rva", "0x1000", "--rva", "0x0", pe, "--summary"});
  EXPECT_EQ(given.status, 0);
  EXPECT_EQ(given.out, pe + " inspected=2 ok=1 hot_patch=0 unreadable_target=1 unsupported_instruction=0 "
                            "function_too_short=0 unsupported_branch=0\n");
}

TEST_F(HookcheckTest, RefusesBadArguments) {
  const std::string file = write("module.dll", binfile::testing::make_pe_file(test_functions).bytes);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const Result result = run_with(c.arguments);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, std::string("hookcheck: ") + c.message +
                              "\nusage: hookcheck [--summary] [--min-bytes N] [--rva HEX]... FILE...\n");
  }
}

TEST_F(HookcheckTest, RefusesFilesItCannotRead) {
  const std::vector<std::uint8_t> good = binfile::testing::make_pe_file(test_functions).bytes;
  const std::string no_optional_header = write("short.dll", {good.begin(), good.begin() + 0x100});
  const std::string no_section_table = write("shorter.dll", {good.begin(), good.begin() + 0x190});
  const std::string text = write("notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
  const std::string missing = write("placeholder", {}) + ".missing";
  binfile::testing::TestFile overlapping = binfile::testing::make_elf_file(test_functions);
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

TEST_F(HookcheckTest, HelpDocumentsTheOutput) {
  for (const char* option : {"--help", "-h"}) {
    const Result result = run_with({option});
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.out.starts_with("usage: hookcheck [--summary] [--min-bytes N] [--rva HEX]... FILE...\n"))
        << result.out;
    EXPECT_NE(result.out.find("<rva> <verdict> <lengths> <patch>"), std::string::npos);
    EXPECT_NE(result.out.find("<file> inspected=N ok=N hot_patch=N"), std::string::npos);
    EXPECT_EQ(result.err, "");
  }
}

// ---- --game -----------------------------------------------------------

namespace offsets = corvane::offsets;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string hex(std::uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

const std::string server_file = std::string(platform::library_prefix) + "server.dll";

// The fake game's files hold zeros at the offsets, where its code is written
// at run time: every offset fits, and the hook targets hold no code.
TEST_F(HookcheckTest, EveryOffsetFitsTheFakeGamesFiles) {
  const Result result = run_with({"--game", HOOKCHECK_GAME_DIR});
  EXPECT_EQ(result.status, 0) << result.out;
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = lines_of(result.out);
  ASSERT_EQ(lines.size(), std::size(offsets::offset_table) + 2) << result.out;
  EXPECT_TRUE(lines[0].starts_with("engine.dll image size 0x")) << lines[0];
  std::size_t row = 0;
  for (const std::string& line : lines) {
    if (line.find(" image size ") != std::string::npos) continue;
    const offsets::OffsetEntry& entry = offsets::offset_table[row++];
    const std::string module = entry.module == offsets::GameModule::Engine ? "engine.dll" : server_file;
    EXPECT_TRUE(line.starts_with(module + " " + std::string(entry.name) + " " + hex(entry.offset) + " " +
                                 std::string(offsets::kind_name(entry.kind)) + ": inside the image; "))
        << line;
    EXPECT_TRUE(line.ends_with("; unlisted; fits") || line.ends_with("; hook: the file holds no code there; fits"))
        << line;
  }
}

// A server module of another build: the user-command function starts 0x10
// bytes before the offset, and the image ends before the other functions.
TEST_F(HookcheckTest, NamesEachOffsetThatDoesNotFitAModuleOfAnotherBuild) {
  const std::filesystem::path retail = directory() / "bin" / "x64_retail";
  std::filesystem::create_directories(retail);
  std::filesystem::copy_file(std::filesystem::path(HOOKCHECK_GAME_DIR) / "bin" / "x64_retail" / "engine.dll",
                             retail / "engine.dll");
  const Code moved(0x50, 0x90);
  write(server_file, binfile::testing::make_pe_file({moved}, 0x483a40).bytes);

  const Result result = run_with({"--game", directory().string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "");
  const std::vector<std::string> lines = lines_of(result.out);
  const auto line_of = [&](std::string_view name) {
    for (const std::string& line : lines) {
      if (line.starts_with(server_file + " " + std::string(name) + " ")) return line;
    }
    return std::string("no line for ") + std::string(name);
  };
  EXPECT_EQ(line_of("SomeRunUsercmdFunc"),
            server_file +
                " SomeRunUsercmdFunc 0x483a50 hook target: inside the image; executable memory; inside the listed "
                "function 0x483a40..0x483a90; hook: ok 1,1,1,1,1 jump; refused: is inside the listed function "
                "0x483a40..0x483a90");
  EXPECT_EQ(line_of("client_fully_connected"),
            server_file +
                " client_fully_connected 0x153b70 function: inside the image; no section; unlisted; refused: "
                "is not in executable memory");
  EXPECT_EQ(line_of("run_null_command"), server_file +
                                             " run_null_command 0x5a9fd0 function: outside the image of 0x485000 "
                                             "bytes; refused: lies outside the image of 0x485000 bytes");
  for (const std::string& line : lines) {
    if (line.starts_with("engine.dll ") && line.find(" image size ") == std::string::npos) {
      EXPECT_TRUE(line.ends_with("; fits")) << line;
    }
  }
}

TEST_F(HookcheckTest, AGameDirectoryWithoutTheModulesFails) {
  const Result result = run_with({"--game", directory().string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "hookcheck: " + (directory() / "bin" / "x64_retail" / "engine.dll").string() +
                            ": cannot open the file\nhookcheck: " + directory().string() +
                            ": holds neither server.dll nor libserver.dll\n");
}

}  // namespace
}  // namespace hookcheck
