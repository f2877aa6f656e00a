// The loaders from a game directory without the game's modules: this test
// runs from a directory that holds nothing but test programs.

#include "kq5dlls.h"
#include "never_called_callbacks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "velloc/testing/captured_log.h"

namespace {

using corvane::SourceEngineData;
using velloc::testing::CapturedLog;

using NeverCalled = corvane::testing::NeverCalledCallbacks;

// Every load here fails, so a loader has to stop after logging: no callback runs and no field of
// the table is written. The callbacks passed in fail the test if a loader gets as far as calling
// one.
TEST(MissingModules, EachLoaderLogsTheFailedLoadAndChangesNothing) {
  const NeverCalled callbacks;
  const struct {
    // The server row gives only "loading " because that module's file name differs between
    // platforms.
    std::string line_start;
    std::function<void(SourceEngineData&)> load;
  } cases[] = {
      {"loading engine.dll from path ", [&](SourceEngineData& data) { corvane::load_engine_dll(data, {callbacks}); }},
      {"loading ", [&](SourceEngineData& data) { corvane::load_server_dll(data, {callbacks}); }},
      {"loading client.dll from path ", [&](SourceEngineData& data) { corvane::load_client_dll(data, {callbacks}); }},
      {"loading materialsystem_dx11.dll from path ", [](SourceEngineData& data) { corvane::load_matsys_dll(data); }},
  };
  for (const auto& c : cases) {
    // Earlier values, as a previous run might have left them.
    SourceEngineData data;
    // Made-up, distinct addresses that are only formatted and never followed; a loader that
    // cleared or rewrote one of these fields would change the text compared below.
    data.server = reinterpret_cast<corvane::offsets::engine::Server*>(0x500);
    data.game_clients = reinterpret_cast<corvane::offsets::engine::GameClients*>(0x600);
    data.create_fake_client = reinterpret_cast<corvane::offsets::engine::CreateFakeClientFn>(0x1000);
    data.client_fully_connected = reinterpret_cast<corvane::offsets::server::ClientFullyConnectedFn>(0x2000);
    data.run_null_command = reinterpret_cast<corvane::offsets::server::RunNullCommandFn>(0x3000);
    data.player_by_index = reinterpret_cast<corvane::offsets::server::PlayerByIndexFn>(0x4000);
    const std::string before = fmt::format("{}", data);
    CapturedLog::clear();

    c.load(data);

    const auto records = CapturedLog::records();
    // Fatal on a mismatch, since the lines below index both records.
    ASSERT_EQ(records.size(), 2u) << c.line_start;
    EXPECT_TRUE(records[0].message.starts_with(c.line_start)) << records[0].message;
    // Level 2 is an info record and level 4 an error: the attempt is announced first, then its
    // failure.
    EXPECT_EQ(records[0].level, 2);
    EXPECT_EQ(records[1].message, "LoadLibraryExW failed");
    EXPECT_EQ(records[1].level, 4);
    EXPECT_EQ(records[1].module_path, "corvane::kq5dlls");
    // One text comparison covers the whole table, including the client array, which was left at
    // its default.
    EXPECT_EQ(fmt::format("{}", data), before);
  }
}

}  // namespace
