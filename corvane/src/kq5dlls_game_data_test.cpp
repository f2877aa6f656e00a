// The engine and server loaders with game-data files, against the fake
// game's modules of the game directory: sections crafted for the identity
// the loaded module really has, and files beside a plugin path of a folder of
// their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane/offsets/checker.h"
#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "corvane/resolve/schema.h"
#include "kq5dlls.h"
#include "never_called_callbacks.h"
#include "platform/module.h"
#include "platform/module_image.h"
#include "velloc/testing/captured_log.h"

namespace {

using corvane::GameDataSources;
using corvane::SourceEngineData;
using corvane::offsets::GameModule;
using velloc::testing::CapturedLog;
using velloc::testing::CapturedRecord;
namespace engine = corvane::offsets::engine;
namespace server = corvane::offsets::server;

// Checks which entries the server and engine loaders fill, and which log records they leave, when
// a game-data file supplies rows or layout values. A loader test holds the fake module open,
// writes section text from the identity in its headers, parses that text in memory and hands the
// result to the loader, so that the section matches the build being loaded. The GameDataFolder
// tests write files to disk instead and read them through read_game_data_sources. Both kinds judge
// the outcome by CapturedLog, which the fixtures clear in SetUp. The three numbers here are the
// record levels they compare.
constexpr std::int32_t info = 2;
constexpr std::int32_t warn = 3;
constexpr std::int32_t error = 4;

// The name on disk and in the refusal records, with the platform's library prefix. Sections in a
// game-data file still name the module plain "server.dll", so the two must not be swapped.
const std::string server_file = std::string(platform::library_prefix) + "server.dll";

// The same folder the loaders get from get_exe_dir, so a held module and the one a loader opens
// are one file.
std::filesystem::path game_dir() { return platform::executable_path()->parent_path(); }

// A fake module held open while a test runs, so that the loader finds it at
// the same base and the test knows its identity; given back after, so that
// the other loader tests find it unloaded.
class HeldModule {
 public:
  // Loads the module first, because the headers are read from the mapped image at its base. A
  // failure throws and so fails the test before any expectation relies on a half-known identity.
  HeldModule(const std::filesystem::path& path, std::string_view file) {
    auto loaded = platform::load_module(path, 0);
    if (!loaded) throw std::runtime_error("cannot load " + path.string());
    module = *loaded;
    const auto headers = platform::read_image_headers(module.base);
    if (!headers) throw std::runtime_error("no headers in " + path.string());
    identity_keys = fmt::format("image_size = {:#x}\n", headers->size);
    // An image may carry no time stamp, so identity_keys has one or two lines; the signature test
    // counts them to work out a line number.
    if (headers->time_stamp) identity_keys += fmt::format("time_stamp = {:#x}\n", *headers->time_stamp);
    identity_text = fmt::format("{} {}", file, corvane::gamedata::identity_text({headers->size, headers->time_stamp}));
    image_size = headers->size;
  }
  // A copy would release the same handle a second time.
  HeldModule(const HeldModule&) = delete;
  HeldModule& operator=(const HeldModule&) = delete;
  // The result is dropped on purpose: a destructor has no way to return it.
  ~HeldModule() { (void)platform::release_module(module); }

  platform::LoadedModule module{};
  std::string identity_keys;  // image_size and time_stamp, as a section states them
  std::string identity_text;  // as the records name the build
  // The bound a row is checked against; one case places a row two bytes before it.
  std::uint64_t image_size = 0;
};

// Shares its signature with hold_engine, so that the table of refusal cases can store either one
// in the same std::function.
std::unique_ptr<HeldModule> hold_server() {
  return std::make_unique<HeldModule>(game_dir() / server_file, server_file);
}
// The engine lies in a subfolder and has no library prefix. The path must lead to the file that
// module_folder and file_name give the loader, or the held identity would belong to another image.
std::unique_ptr<HeldModule> hold_engine() {
  return std::make_unique<HeldModule>(game_dir() / "bin" / "x64_retail" / "engine.dll", "engine.dll");
}

// Parses the text as though it came from corvane.local.toml, the name the records then give as the
// source. Text that does not parse fails the test but does not stop it: the list stays empty and
// the loader goes on with the compiled-in table.
GameDataSources operator_file(std::string_view text) {
  auto data = corvane::gamedata::parse_game_data(text, "corvane.local.toml", corvane::game_data_schema());
  // The streamed part is evaluated only when the expectation fails, so error() is not asked of a
  // successful parse.
  EXPECT_TRUE(data) << data.error().text();
  GameDataSources sources;
  if (data) sources.push_back({"corvane.local.toml", std::move(*data)});
  return sources;
}

std::string section(std::string_view module, const HeldModule& held, std::string_view body) {
  return fmt::format("[[module]]\nname = \"{}\"\n{}{}\n", module, held.identity_keys, body);
}

// The records after "loading ...", which is always the first.
std::vector<CapturedRecord> records_after_loading() {
  auto records = CapturedLog::records();
  EXPECT_FALSE(records.empty());
  // Erasing from an empty vector is undefined, and the expectation above reports the failure
  // without leaving the function.
  if (!records.empty()) records.erase(records.begin());
  return records;
}

// Compares the records in order, level and text both, after the "loading ..." one.
void expect_records(const std::vector<std::pair<std::int32_t, std::string>>& expected) {
  const auto records = records_after_loading();
  // Fatal, because the loop indexes records by the length of expected. It leaves this helper only;
  // the calling test goes on.
  ASSERT_EQ(records.size(), expected.size()) << (records.empty() ? "" : records.back().message);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(records[i].level, expected[i].first) << records[i].message;
    EXPECT_EQ(records[i].message, expected[i].second);
    EXPECT_EQ(records[i].module_path, "corvane::kq5dlls");
  }
}

// Turns data pointers and function pointers alike into numbers, to be compared with base + offset.
template <class Pointer>
std::uintptr_t address(Pointer pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

class LoadersWithGameData : public ::testing::Test {
 protected:
  // Records left by an earlier test in the same process would otherwise be counted here.
  void SetUp() override { CapturedLog::clear(); }
  // The framework builds a new fixture for each test, so the entries start out null.
  SourceEngineData data_;
};

// run_null_command moved onto player_by_index's code: executable, and the
// start of whatever function is listed there, so the guard passes it.
TEST_F(LoadersWithGameData, AFileForTheLoadedBuildMovesARowAndTheRecordsNameItsSources) {
  // Kept to the end of the test: while this handle is open the module stays at its base, and the
  // addresses below can be compared even after the loader has given back its own handle.
  const auto held_module = hold_server();
  const HeldModule& held = *held_module;
  const auto sources = operator_file(section(
      "server.dll", held, fmt::format("[module.rows]\nrun_null_command = {:#x}", server::player_by_index.offset)));

  corvane::load_server_dll(data_, {}, sources);

  // The file's value wins over the compiled-in one, so two entries share an address, while rows
  // the file does not state keep their compiled-in offsets.
  EXPECT_EQ(address(data_.run_null_command), held.module.base + server::player_by_index.offset);
  EXPECT_EQ(address(data_.player_by_index), held.module.base + server::player_by_index.offset);
  EXPECT_EQ(address(data_.client_fully_connected), held.module.base + server::client_fully_connected.offset);
  // The counts add up to the four server rows: the moved one from the file, and player_by_index,
  // client_fully_connected and SomeRunUsercmdFunc from the table. The section applies to this
  // build but states no player layout, hence the warning.
  expect_records({
      {info, held.identity_text + ": 1 row from corvane.local.toml, 3 from the compiled-in table"},
      {warn, held.identity_text +
                 ": no game-data file states player.index, player.team, player.clan_tag for this build; the known "
                 "build's values are used"},
  });
}

// The stated size is made from a known offset plus 0x1000, so it differs from the held image's.
// Row 0x10 still lies inside it, as it must for the file to parse at all; the section is then
// passed over for its identity, not for an error.
TEST_F(LoadersWithGameData, ASectionForAnotherBuildDoesNotApplyAndNothingNewIsLogged) {
  const auto held_module = hold_server();
  const HeldModule& held = *held_module;
  const auto sources =
      operator_file(fmt::format("[[module]]\nname = \"server.dll\"\nimage_size = {:#x}\n"
                                "[module.rows]\nrun_null_command = 0x10\n",
                                server::some_run_usercmd_func.offset + 0x1000));

  corvane::load_server_dll(data_, {}, sources);

  EXPECT_EQ(address(data_.run_null_command), held.module.base + server::run_null_command.offset);
  // Neither the summary of sources nor the layout warning appears, though both do in the test
  // above, where a section matches the build.
  EXPECT_TRUE(records_after_loading().empty());
}

// States the stride and the five client fields together. Leaving one out would bring in the known
// build's value and, with it, a warning record.
TEST_F(LoadersWithGameData, ALayoutStatedWholeIsReadByTheViewsWithoutAWarning) {
  const auto held_module = hold_engine();
  const HeldModule& held = *held_module;
  const auto sources = operator_file(section("engine.dll", held, R"([module.rows]
client_array = 0x12a53f80
[module.layout]
client_stride = 0x2d700
client.edict = 0x12
client.name = 0x18
client.signon = 0x2a4
client.clan_tag = 0x360
client.fake_player = 0x488
)"));

  corvane::load_engine_dll(data_, {}, sources);

  EXPECT_EQ(address(data_.client_array.get_addr()), held.module.base + 0x12a53f80);
  // Positional, in the order of the struct's members: the stride, then edict, name, signon,
  // clan_tag and fake_player.
  const corvane::offsets::ClientLayout expected{0x2d700, {0x12}, {0x18}, {0x2a4}, {0x360}, {0x488}};
  EXPECT_EQ(data_.client_array.layout(), expected);
  // After reset the first next() gives slot 0 and the second slot 1. Slot 0 lies at the array's
  // start whatever the stride is, so slot 1 is the first whose address proves that the file's
  // stride is used: 0x12a53f80 + 0x2d700 = 0x12a81680 from the base.
  const auto slot_1 = [&] {
    data_.client_array.reset();
    (void)data_.client_array.next();
    return data_.client_array.next();
  }();
  ASSERT_TRUE(slot_1);
  EXPECT_EQ(address(slot_1->get_addr()), held.module.base + 0x12a53f80 + 0x2d700);
  expect_records({{info, held.identity_text + ": 1 row from corvane.local.toml, 4 from the compiled-in table"}});
}

// Whatever its source, a value passes the guard: a file's row or layout
// value that does not fit refuses the module as a compiled-in one would,
// with one error per value at fault, naming it and the file.
TEST_F(LoadersWithGameData, AValueFromAFileThatDoesNotFitRefusesTheModule) {
  // Handed to the loaders in these cases because a refused module must not reach a callback:
  // load_table_module runs its work only on a module that fits.
  const corvane::testing::NeverCalledCallbacks callbacks;
  // Both wrappers bind the callbacks and take the same two arguments, so a case can name either
  // loader.
  const auto load_server = [&](SourceEngineData& data, const GameDataSources& sources) {
    corvane::load_server_dll(data, {callbacks}, sources);
  };
  const auto load_engine = [&](SourceEngineData& data, const GameDataSources& sources) {
    corvane::load_engine_dll(data, {callbacks}, sources);
  };
  using Text = std::function<std::string(const HeldModule&)>;
  // Makes a Text that ignores the held module, for cases whose text does not depend on the image.
  // The string is captured by value, as the argument is gone by the time the case runs.
  const auto fixed = [](std::string text) { return [text](const HeldModule&) { return text; }; };
  // These values parse without error, so the refusal comes from the loader's check. Some start
  // inside their bound and fail by their length: client.name at 0x2d700 leaves 0x28 bytes of a
  // 0x2d728-byte slot, and player.team at 0xfffd leaves 3 of 0x10000. A stride of 0x400 fails the
  // other way, being smaller than the fields that end at 0x485.
  const struct {
    std::string what;
    std::function<void(SourceEngineData&, const GameDataSources&)> load;
    std::function<std::unique_ptr<HeldModule>()> hold;
    // The name the section states; it also selects which refused flag is checked.
    std::string module;
    Text body;
    Text refusal;  // the one error
  } cases[] = {
      {"a hook target on data", load_server, hold_server, "server.dll",
       fixed("[module.rows]\nSomeRunUsercmdFunc = 0x620000"),
       fixed(fmt::format("refusing {}: SomeRunUsercmdFunc at 0x620000 from corvane.local.toml is not in executable "
                         "memory",
                         server_file))},
      {"a hook target whose patch runs past the image's end", load_server, hold_server, "server.dll",
       [](const HeldModule& held) {
         // The offset itself is inside the image, so the parser accepts it, but the patch needs
         // more than the two bytes left. For an image of 0x6bb000 bytes this is 0x6baffe.
         return fmt::format("[module.rows]\nSomeRunUsercmdFunc = {:#x}", held.image_size - 2);
       },
       [](const HeldModule& held) {
         return fmt::format(
             "refusing {}: SomeRunUsercmdFunc at {:#x} from corvane.local.toml runs past the end of "
             "the image of {:#x} bytes",
             server_file, held.image_size - 2, held.image_size);
       }},
      {"a client field past the slot", load_engine, hold_engine, "engine.dll",
       fixed("[module.layout]\nclient.name = 0x2d700"),
       fixed("refusing engine.dll: client.name at 0x2d700 from corvane.local.toml runs past the client slot of "
             "0x2d728 bytes")},
      {"a stride the compiled-in fields do not fit", load_engine, hold_engine, "engine.dll",
       fixed("[module.layout]\nclient_stride = 0x400"),
       fixed("refusing engine.dll: client_stride at 0x400 from corvane.local.toml is smaller than the known build's "
             "fields of the client slot, which end at 0x485")},
      {"a stride of zero", load_engine, hold_engine, "engine.dll", fixed("[module.layout]\nclient_stride = 0"),
       fixed("refusing engine.dll: client_stride at 0x0 from corvane.local.toml is smaller than the known build's "
             "fields of the client slot, which end at 0x485")},
      {"a stride that makes the slots run past the image", load_engine, hold_engine, "engine.dll",
       fixed("[module.layout]\nclient_stride = 0xffffffff"),
       [](const HeldModule& held) {
         // The row at fault is compiled in, yet the record also names the file, since the stride
         // came from there. 32 slots of 0xffffffff bytes make 0x1fffffffe0, more than 32 bits
         // hold, so a sum that wrapped would miss this case.
         return fmt::format(
             "refusing engine.dll: client_array at {:#x} from the compiled-in table runs past the end "
             "of the image of {:#x} bytes: 32 slots of 0xffffffff bytes, the client_stride from "
             "corvane.local.toml",
             engine::client_array.offset, held.image_size);
       }},
      {"a player field past the entity's extent", load_server, hold_server, "server.dll",
       fixed("[module.layout]\nplayer.team = 0xfffd"),
       fixed(fmt::format("refusing {}: player.team at 0xfffd from corvane.local.toml runs past the player entity of "
                         "0x10000 bytes",
                         server_file))},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole table, so each case clears the log and starts with a table of
    // its own.
    CapturedLog::clear();
    SourceEngineData data;
    // Taken before the section text is built, which needs the image's identity and sometimes its
    // size. It is released at the end of the pass, before the next case loads its module.
    const auto held_module = c.hold();
    const HeldModule& held = *held_module;
    c.load(data, operator_file(section(c.module, held, c.body(held))));

    const auto records = records_after_loading();
    ASSERT_FALSE(records.empty()) << c.what;
    // The summary of sources is logged first even for a module that is then refused.
    EXPECT_EQ(records.front().level, info) << c.what;
    EXPECT_TRUE(records.front().message.starts_with(held.identity_text + ": ")) << records.front().message;
    // A layout warning may stand among the records, so the errors are picked out by level.
    // Comparing the whole list then proves that there is exactly one.
    std::vector<std::string> errors;
    for (const CapturedRecord& record : records) {
      if (record.level == error) errors.push_back(record.message);
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.refusal(held)}) << c.what;
    EXPECT_TRUE(data.refused(c.module == "engine.dll" ? GameModule::Engine : GameModule::Server)) << c.what;
    SourceEngineData unfilled;
    unfilled.refused(c.module == "engine.dll" ? GameModule::Engine : GameModule::Server) = true;
    // The text form shows the entries' addresses and the client array but not the refused flags,
    // so the flag has its own check above.
    EXPECT_EQ(fmt::format("{}", data), fmt::format("{}", unfilled)) << c.what << ": nothing is filled";
  }
}

// The signature of SomeRunUsercmdFunc in the build's own section: its first
// bytes as the loaded module holds them, so found once at its offset; or
// bytes no code holds. Either way it is searched, though the rest fits.
TEST_F(LoadersWithGameData, ASignatureIsSearchedAndItsOutcomeRecorded) {
  const auto held_module = hold_server();
  const HeldModule& held = *held_module;
  // Points into the mapped image, so it is valid only while held_module lives.
  const auto* code = reinterpret_cast<const std::uint8_t*>(held.module.base + server::some_run_usercmd_func.offset);
  std::string own_bytes;
  for (std::size_t i = 0; i < 12; ++i) own_bytes += fmt::format("{:02X} ", code[i]);
  const auto body = [](std::string_view bytes) {
    return fmt::format("[module.rows.SomeRunUsercmdFunc]\nsignature = \"{}\"", bytes);
  };
  // After the section's name and identity lines, and the row's table.
  const std::string at = fmt::format("corvane.local.toml:{}:13",
                                     4 + std::count(held.identity_keys.begin(), held.identity_keys.end(), '\n'));
  const std::string layout_warning = held.identity_text +
                                     ": no game-data file states player.index, player.team, player.clan_tag for this "
                                     "build; the known build's values are used";

  corvane::load_server_dll(data_, {}, operator_file(section("server.dll", held, body(own_bytes))));
  EXPECT_EQ(address(data_.run_null_command), held.module.base + server::run_null_command.offset);
  auto records = records_after_loading();
  // In order: the summary, where the signature was found, and the layout warning. Fatal, as the
  // lines below index all three.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].message.starts_with(
      held.identity_text +
      ": 1 row by signature from corvane.local.toml, 3 from the compiled-in table; 1 signature searched: 1 found "
      "once, 0 not found, 0 found more than once; 0x"))
      << records[0].message;
  // The search time differs from run to run, so only the text around it is compared.
  EXPECT_TRUE(records[0].message.ends_with(" ms"));
  // SourceEngineData has no entry for SomeRunUsercmdFunc, so the offset that was found shows in
  // this record.
  EXPECT_EQ(
      records[1].message,
      fmt::format("{}: SomeRunUsercmdFunc found by its signature at {}: offset {:#x}, address {:#x}", server_file, at,
                  server::some_run_usercmd_func.offset, held.module.base + server::some_run_usercmd_func.offset));
  EXPECT_EQ(records[2].message, layout_warning);

  CapturedLog::clear();
  // A new table, because data_ was filled by the load above and could not show that a refusal
  // fills nothing.
  SourceEngineData refused;
  const corvane::testing::NeverCalledCallbacks callbacks;
  corvane::load_server_dll(refused, {callbacks},
                           operator_file(section("server.dll", held, body("F1 F1 F1 F1 F1 F1 F1 F1 F1 F1 F1 F1"))));
  records = records_after_loading();
  ASSERT_EQ(records.size(), 3u);
  // With nothing found there is no record of a place, so the warning moves up to second and the
  // refusal comes last.
  EXPECT_EQ(records[1].message, layout_warning);
  EXPECT_EQ(records[2].level, error);
  // The position is the same as before, since both bodies have the same shape and differ only in
  // the bytes.
  EXPECT_EQ(records[2].message,
            fmt::format("refusing {}: SomeRunUsercmdFunc not found by its signature at {}", server_file, at));
  EXPECT_EQ(fmt::format("{}", refused), fmt::format("{}", SourceEngineData{})) << "nothing is filled";
}

// ---- reading the files beside the plugin ------------------------------

class GameDataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::clear();
    // A folder of this process's own: the tests run in parallel, and other
    // trees' runs share the temporary folder.
    folder_ = std::filesystem::temp_directory_path() / fmt::format("corvane-game-data-{}", std::random_device{}());
    // A folder left by an earlier run that drew the same number would bring its files into this
    // test.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  // Runs after a failed assertion as well, so a failing test leaves no folder behind.
  void TearDown() override { std::filesystem::remove_all(folder_); }

  void write(std::string_view name, std::string_view text) const {
    // Binary mode keeps "\n" a single byte on Windows too, so the files hold exactly the bytes the
    // cases state. Opening truncates what an earlier case wrote, and the temporary stream closes
    // at the end of the statement, before anything reads the file.
    std::ofstream(folder_ / name, std::ios::binary) << text;
  }
  // Calls the reader that keeps nothing, so each call sees the files as they are now;
  // game_data_sources would go on returning its first result. The fixture writes no corvane.dll:
  // the path serves to name the folder.
  corvane::GameDataSources read() const { return corvane::read_game_data_sources(folder_ / "corvane.dll"); }

  std::filesystem::path folder_;
};

constexpr std::string_view good_section = R"([[module]]
name = "server.dll"
image_size = 0x6bb000
[module.rows]
run_null_command = 0x5a9fe0
)";

// The same section stands in both files without an error: a second section for one build is a
// fault within a single file, not across the two.
TEST_F(GameDataFolder, BothFilesAreReadOperatorsFirstAndMissingOnesAreNoFault) {
  EXPECT_TRUE(read().empty());
  EXPECT_TRUE(CapturedLog::records().empty());

  // Written in the reverse of the expected order, so the result cannot merely follow the order of
  // creation.
  write("corvane.gamedata.toml", good_section);
  write("corvane.local.toml", good_section);
  const auto sources = read();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].name, "corvane.local.toml");
  EXPECT_EQ(sources[1].name, "corvane.gamedata.toml");
  EXPECT_TRUE(CapturedLog::records().empty());
}

// Each bad operator's file is one error record, with its line and column
// where it has them, and the shipped file serves as if it were alone.
TEST_F(GameDataFolder, EachBadFileIsOneErrorRecordAndTheOtherFileIsStillRead) {
  // The message is compared as a prefix after the path, and the common ending is checked apart,
  // since the parser's own errors may carry more text in between. Columns count from 1:
  // "[[module]" has 9 characters, so its newline is at column 10, and the value after
  // "run_null_command = " starts at column 20.
  const struct {
    std::string what;
    std::string text;
    std::string message;  // after the file's path
  } cases[] = {
      {"malformed", "[[module]\n", ":1:10: Error while parsing table header: expected ']', saw '\\n'"},
      {"an unknown row", "[[module]]\nname = \"server.dll\"\nimage_size = 0x6bb000\n[module.rows]\nno_such_row = 1\n",
       ":5:1: unknown row \"no_such_row\" of server.dll; the file is ignored"},
      {"a row beyond the image",
       "[[module]]\nname = \"server.dll\"\nimage_size = 0x1000\n[module.rows]\nrun_null_command = 0x1000\n",
       ":5:20: row run_null_command of server.dll 0x1000 lies outside the image of 0x1000 bytes; the file is ignored"},
      {"a duplicate section", std::string(good_section) + std::string(good_section),
       ":6:1: a second server.dll section for image size 0x6bb000, no time stamp; the first is at line 1; the file "
       "is ignored"},
      {"empty", "", ":1:1: the file is empty; the file is ignored"},
      {"not UTF-8", "# \xff\n", ":1:2: Encountered invalid utf-8 sequence"},
      {"too large", std::string(corvane::gamedata::max_file_size + 1, '#'),
       ": is larger than 1048576 bytes; the file is ignored"},
  };
  // Written once and left alone, so it is the one source expected from each pass, whatever is
  // wrong with the operator's file.
  write("corvane.gamedata.toml", good_section);
  for (const auto& c : cases) {
    CapturedLog::clear();
    write("corvane.local.toml", c.text);

    const auto sources = read();

    ASSERT_EQ(sources.size(), 1u) << c.what;
    EXPECT_EQ(sources[0].name, "corvane.gamedata.toml") << c.what;
    const auto records = CapturedLog::records();
    // One bad file gives one record, and the good file adds none. Fatal, because the checks below
    // read records[0].
    ASSERT_EQ(records.size(), 1u) << c.what;
    EXPECT_EQ(records[0].level, error) << c.what;
    EXPECT_EQ(records[0].module_path, "corvane::kq5dlls") << c.what;
    const std::string path = (folder_ / "corvane.local.toml").string();
    EXPECT_TRUE(records[0].message.starts_with(path + c.message)) << c.what << ": " << records[0].message;
    EXPECT_TRUE(records[0].message.ends_with("; the file is ignored")) << records[0].message;
  }
}

TEST_F(GameDataFolder, AFolderInPlaceOfAFileIsOneRecordWithoutAPosition) {
  // The name exists, so this is not the silent case of a missing file; it is reported, unlike the
  // absent shipped file.
  std::filesystem::create_directory(folder_ / "corvane.local.toml");
  EXPECT_TRUE(read().empty());
  const auto messages = CapturedLog::messages();
  ASSERT_EQ(messages.size(), 1u);
  // No line or column follows the path, as no text was parsed.
  EXPECT_EQ(messages[0], (folder_ / "corvane.local.toml").string() + ": is not a regular file; the file is ignored");
}

}  // namespace
