// The loaders against the fake game's modules, found from this test's own
// directory, which is the simulated game directory.

#include "kq5dlls.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "platform/module.h"
#include "plugin.h"
#include "velloc/testing/captured_log.h"

namespace {

using corvane::ModuleLoadCallbacks;
using corvane::SourceEngineData;
using velloc::testing::CapturedLog;
using velloc::testing::CapturedRecord;

#if defined(_WIN32)
// Expected log lines are built from this, so it has to match how the platform writes a path as
// text.
constexpr std::string_view separator = "\\";
constexpr std::string_view server_file = "server.dll";
#else
constexpr std::string_view separator = "/";
// Only the server module takes the native library prefix; the other modules keep their .dll names
// on both platforms.
constexpr std::string_view server_file = "libserver.dll";
#endif

std::string exe_dir_text() { return platform::executable_path()->parent_path().string(); }

// Turns object and function pointers alike into integers, so that entries of different types fit
// in one vector and can be subtracted.
template <class Pointer>
std::uintptr_t as_address(Pointer pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

// The order here must match expected_server_entries, because the vectors are compared position by
// position.
std::vector<std::uintptr_t> server_entries(const SourceEngineData& data) {
  return {as_address(data.client_fully_connected), as_address(data.run_null_command), as_address(data.player_by_index)};
}
// Same order as expected_engine_entries. The client array counts only by its address; its cursor
// is checked separately where it matters.
std::vector<std::uintptr_t> engine_entries(const SourceEngineData& data) {
  return {as_address(data.server), as_address(data.game_clients), as_address(data.create_fake_client),
          as_address(data.client_array.get_addr())};
}

// Records each call with its base, and the table as the call saw it.
struct Call {
  std::string operation;
  std::uintptr_t base;
  // Both snapshots are copied while the callback runs. Reading the table afterwards could not tell
  // whether the loader wrote its entries before or after calling back.
  std::vector<std::uintptr_t> server_entries;
  std::vector<std::uintptr_t> engine_entries;
};

// Holds references to the fixture's table and call list, so it must not outlive them. The
// callbacks are const, yet they can append because the list is reached through a reference.
class Recorder final : public ModuleLoadCallbacks {
 public:
  Recorder(const SourceEngineData& data, std::vector<Call>& calls) : data_(data), calls_(calls) {}
  void on_client_module(std::uintptr_t base) const override { record("client", base); }
  void on_server_module(const corvane::ResolvedModule& module) const override { record("server", module.base); }
  void on_engine_module(const corvane::ResolvedModule& module) const override { record("engine", module.base); }

 private:
  void record(std::string operation, std::uintptr_t base) const {
    calls_.push_back({std::move(operation), base, server_entries(data_), engine_entries(data_)});
  }
  const SourceEngineData& data_;
  std::vector<Call>& calls_;
};

class Loaders : public ::testing::Test {
 protected:
  // The captured log is shared state, so records left by an earlier test would otherwise be
  // counted here.
  void SetUp() override { CapturedLog::clear(); }

  SourceEngineData data_;
  std::vector<Call> calls_;
  // Both recorders append to the same list, so one load given both of them yields two calls.
  Recorder first_{data_, calls_};
  Recorder second_{data_, calls_};
};

// Adds the base to each offset and keeps their order: base 0x10000 with offsets 0x10 and 0x20
// gives 0x10010 and 0x10020.
std::vector<std::uintptr_t> offsets_from(std::uintptr_t base, std::initializer_list<std::uintptr_t> offsets) {
  std::vector<std::uintptr_t> addresses;
  for (const std::uintptr_t offset : offsets) addresses.push_back(base + offset);
  return addresses;
}

std::vector<std::uintptr_t> expected_server_entries(std::uintptr_t base) {
  namespace server = corvane::offsets::server;
  return offsets_from(
      base, {server::client_fully_connected.offset, server::run_null_command.offset, server::player_by_index.offset});
}
std::vector<std::uintptr_t> expected_engine_entries(std::uintptr_t base) {
  namespace engine = corvane::offsets::engine;
  return offsets_from(base, {engine::server.offset, engine::game_clients.offset, engine::create_fake_client.offset,
                             engine::client_array.offset});
}

TEST_F(Loaders, EachLogsItsFileAndFullPathFirstAndNothingElseGoesWrong) {
  const struct {
    std::function<void(SourceEngineData&)> load;
    std::string file;
    // Empty for a module that lies beside the executable, as the server's does.
    std::string relative_dir;
  } cases[] = {
      {[](SourceEngineData& data) { corvane::load_server_dll(data, {}); }, std::string(server_file), ""},
      {[](SourceEngineData& data) { corvane::load_engine_dll(data, {}); }, "engine.dll",
       "bin" + std::string(separator) + "x64_retail"},
      {[](SourceEngineData& data) { corvane::load_matsys_dll(data); }, "materialsystem_dx11.dll",
       "bin" + std::string(separator) + "x64_retail"},
      {[](SourceEngineData& data) { corvane::load_client_dll(data, {}); }, "client.dll",
       "bin" + std::string(separator) + "x64_retail"},
  };
  for (const auto& c : cases) {
    CapturedLog::clear();
    c.load(data_);
    // The trailing separator is added only to a non-empty directory, so the server's path does not
    // get a doubled one: "bin/x64_retail" becomes "bin/x64_retail/", while "" stays "".
    const std::string dir = c.relative_dir.empty() ? "" : c.relative_dir + std::string(separator);
    const auto records = CapturedLog::records();
    ASSERT_FALSE(records.empty()) << c.file;
    EXPECT_EQ(records[0].message,
              "loading " + c.file + " from path " + exe_dir_text() + std::string(separator) + dir + c.file);
    // Any warning or error during a normal load fails here, since every record must be at info
    // level.
    for (const CapturedRecord& record : records) {
      EXPECT_EQ(record.level, 2) << record.message;
      EXPECT_EQ(record.module_path, "corvane::kq5dlls");
      // The source name is a fixed text with a backslash on both platforms, not a path built with
      // the separator.
      EXPECT_EQ(record.file, "src\\kq5dlls");
    }
  }
}

TEST_F(Loaders, ServerEntriesAreWrittenBeforeTheCallbacksRunInListOrder) {
  corvane::load_server_dll(data_, {first_, second_});

  ASSERT_EQ(calls_.size(), 2u);
  const std::uintptr_t base = calls_[0].base;
  // Without this, a base of zero would still pass the comparisons below, with bare offsets as
  // entries.
  EXPECT_NE(base, 0u);
  for (const Call& call : calls_) {
    EXPECT_EQ(call.operation, "server");
    EXPECT_EQ(call.base, base);
    // The snapshot taken inside each callback is already complete, so a server callback may rely
    // on the table's server entries.
    EXPECT_EQ(call.server_entries, expected_server_entries(base));
  }
  EXPECT_EQ(server_entries(data_), expected_server_entries(base));
  // Parentheses matter: this is four zeros, while braces would make a vector of the two values 4
  // and 0.
  EXPECT_EQ(engine_entries(data_), std::vector<std::uintptr_t>(4, 0)) << "the server loader touches only its group";
}

// The opposite order to the server loader: an engine callback has to work from the module it is
// handed, because the table's engine entries are still zero at that point.
TEST_F(Loaders, EngineCallbacksRunBeforeTheEngineEntriesAreWritten) {
  corvane::load_engine_dll(data_, {first_, second_});

  ASSERT_EQ(calls_.size(), 2u);
  const std::uintptr_t base = calls_[0].base;
  for (const Call& call : calls_) {
    EXPECT_EQ(call.operation, "engine");
    EXPECT_EQ(call.base, base);
    EXPECT_EQ(call.engine_entries, std::vector<std::uintptr_t>(4, 0));
  }
  EXPECT_EQ(engine_entries(data_), expected_engine_entries(base));
  // The base cancels out of this difference, which leaves the distance between the two offsets.
  // The literal pins it independently of the offset constants used in the line above.
  EXPECT_EQ(as_address(data_.client_array.get_addr()) - as_address(data_.server), 0x250u);
  EXPECT_EQ(data_.client_array.cursor(), 0u);
  EXPECT_EQ(server_entries(data_), std::vector<std::uintptr_t>(3, 0));
}

// An empty callback list is valid input and must not skip the writes.
TEST_F(Loaders, WithoutCallbacksTheEntriesAreStillWritten) {
  corvane::load_server_dll(data_, {});
  corvane::load_engine_dll(data_, {});
  for (const std::uintptr_t entry : server_entries(data_)) EXPECT_NE(entry, 0u);
  for (const std::uintptr_t entry : engine_entries(data_)) EXPECT_NE(entry, 0u);
}

// The single recorded call comes from the client loader; the material system loader takes no
// callbacks at all. Neither one writes to the table.
TEST_F(Loaders, ClientLoaderOnlyCallsBackAndMatsysLoaderCallsNobody) {
  corvane::load_client_dll(data_, {first_});
  corvane::load_matsys_dll(data_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].operation, "client");
  EXPECT_NE(calls_[0].base, 0u);
  EXPECT_EQ(server_entries(data_), std::vector<std::uintptr_t>(3, 0));
  EXPECT_EQ(engine_entries(data_), std::vector<std::uintptr_t>(4, 0));
}

TEST_F(Loaders, RunningAgainRewritesTheSameEntriesAndStartsANewClientArray) {
  // While this handle is held the module stays mapped, so both loads below see one base and their
  // entries can be compared for equality.
  const auto game_module = platform::load_module(
      platform::executable_path()->parent_path() / "bin" / "x64_retail" / "engine.dll", 0);  // keeps its base
  ASSERT_TRUE(game_module);
  corvane::load_engine_dll(data_, {});
  const auto first = engine_entries(data_);
  (void)data_.client_array.next();
  // Advancing the array just before this makes the cursor check meaningful: it is zero again only
  // if the loader put a new array in place. Only this second load has a callback, hence one call
  // in total.
  corvane::load_engine_dll(data_, {first_});
  EXPECT_EQ(engine_entries(data_), first);
  EXPECT_EQ(data_.client_array.cursor(), 0u);
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(Loaders, MatsysBaseIsLoggedInLowercaseHexWithoutLeadingZeros) {
  // Held open here so the loader's own load sees the same base.
  const auto matsys = platform::load_module(
      platform::executable_path()->parent_path() / "bin" / "x64_retail" / "materialsystem_dx11.dll", 8);
  ASSERT_TRUE(matsys);
  corvane::load_matsys_dll(data_);

  // A 64-bit address needs at most 16 hex digits, so 20 characters suffice.
  char digits[20];
  // std::to_chars writes lowercase digits with no prefix, padding or terminator, so the string
  // below is built from the end pointer it returns.
  const auto end = std::to_chars(digits, digits + sizeof digits, matsys->base, 16).ptr;
  const auto messages = CapturedLog::messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "base matsys addr: 0x" + std::string(digits, end));
  // Skips the two characters of "0x" to leave the digits alone.
  const std::string shown = messages[1].substr(messages[1].find("0x") + 2);
  EXPECT_NE(shown.front(), '0');
  EXPECT_EQ(shown.find_first_not_of("0123456789abcdef"), std::string::npos) << shown;
}

// Keeps the address range at `base` taken, so that the module cannot be
// mapped there again.
bool reserve(std::uintptr_t base) {
#if defined(_WIN32)
  // Reserving address space without committing memory is enough to keep the range taken. A null
  // result means that it was still occupied, for instance by the module itself.
  return VirtualAlloc(reinterpret_cast<void*>(base), 0x10000, MEM_RESERVE, PAGE_NOACCESS) != nullptr;
#else
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // MAP_FIXED_NOREPLACE makes the call fail if something is mapped there, where plain MAP_FIXED
  // would silently replace it. The mapping is never released, so the range stays taken for the
  // rest of the process.
  return mmap(reinterpret_cast<void*>(base), page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1,
              0) != MAP_FAILED;
#endif
}

// The module is loaded only by the loader, so it is gone after each run; with
// its old range taken, the second run finds it at another base.
TEST_F(Loaders, EntriesFollowTheModulesBase) {
  const struct {
    std::string name;
    std::function<void(SourceEngineData&, const ModuleLoadCallbacks&)> load;
    std::function<std::vector<std::uintptr_t>(const SourceEngineData&)> entries;
  } cases[] = {
      {"server", [](SourceEngineData& data, const ModuleLoadCallbacks& c) { corvane::load_server_dll(data, {c}); },
       server_entries},
      {"engine", [](SourceEngineData& data, const ModuleLoadCallbacks& c) { corvane::load_engine_dll(data, {c}); },
       engine_entries},
  };
  for (const auto& c : cases) {
    // The table is kept between cases but the calls are not, so that indexes 0 and 1 are this
    // module's first and second run.
    calls_.clear();
    c.load(data_, first_);
    ASSERT_EQ(calls_.size(), 1u) << c.name;
    const std::uintptr_t first_base = calls_[0].base;
    const std::vector<std::uintptr_t> first_entries = c.entries(data_);
    // Success also shows that the loader let go of the module, since its range could not be
    // reserved while still mapped.
    ASSERT_TRUE(reserve(first_base)) << c.name;

    c.load(data_, first_);
    ASSERT_EQ(calls_.size(), 2u) << c.name;
    const std::uintptr_t moved_base = calls_[1].base;
    ASSERT_NE(moved_base, first_base) << c.name;
    const std::vector<std::uintptr_t> moved_entries = c.entries(data_);
    for (std::size_t i = 0; i < first_entries.size(); ++i) {
      // Unsigned subtraction wraps the same way on both sides, so this also holds for a move
      // downwards: from 0x5000 to 0x3000, both differences are 2^64 - 0x2000.
      EXPECT_EQ(moved_entries[i] - first_entries[i], moved_base - first_base) << c.name << " entry " << i;
    }
  }
  EXPECT_EQ(as_address(data_.client_array.get_addr()) - as_address(data_.server), 0x250u);
}

TEST(ExeDir, IsTheExecutablesDirectoryComputedOnceForAllThreads) {
  // Sized up front, so each thread writes to its own slot without a lock and no slot moves. The
  // joins below finish before any slot is read.
  std::vector<const std::filesystem::path*> seen(8);
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &corvane::get_exe_dir(); });
  for (auto& thread : threads) thread.join();

  // The set holds addresses, not path texts: a size of one means that all eight threads got the
  // same object, not merely equal paths.
  EXPECT_EQ(std::set(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(*seen[0], platform::executable_path()->parent_path());
  EXPECT_EQ(corvane::EXE_DIR.test(), seen[0]);
}

TEST(SourceEngineDataRendering, ShowsEveryEntryByNameInOrder) {
  SourceEngineData data;
  EXPECT_EQ(fmt::format("{}", data),
            "SourceEngineData { server: 0x0, game_clients: 0x0, create_fake_client: 0x0, client_fully_connected: 0x0, "
            "run_null_command: 0x0, client_array: ClientArray { inner: 0x0, index: 0 }, player_by_index: 0x0 }");

  // A large address and a small one show that digits are lowercase and unpadded. The comma and
  // brace in the searched texts pin where the number ends.
  data.server = reinterpret_cast<corvane::offsets::engine::Server*>(0x7FF6ABCD0000);
  data.player_by_index = reinterpret_cast<corvane::offsets::server::PlayerByIndexFn>(0x1A2B);
  const std::string text = fmt::format("{}", data);
  EXPECT_NE(text.find("server: 0x7ff6abcd0000,"), std::string::npos) << text;
  EXPECT_NE(text.find("player_by_index: 0x1a2b }"), std::string::npos) << text;
}

TEST(SourceEngineDataRendering, IsTheFirstFieldOfThePluginObject) {
  const corvane::HooksPlugin plugin{};
  EXPECT_TRUE(fmt::format("{}", plugin)
                  .starts_with("HooksPlugin { source_engine_data: Mutex { data: SourceEngineData { server: 0x0, "))
      << fmt::format("{}", plugin);
  EXPECT_NE(fmt::format("{}", plugin).find(" }, bots: Bots { clang_tag: "), std::string::npos);
}

}  // namespace
