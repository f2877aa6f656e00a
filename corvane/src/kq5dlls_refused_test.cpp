// The loaders from a game directory whose engine and server modules are of
// another build: both are a small module that holds none of the game's
// offsets, so every row of the offset table lies outside its image.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane/offsets/table.h"
#include "kq5dlls.h"
#include "never_called_callbacks.h"
#include "platform/module_image.h"
#include "velloc/testing/captured_log.h"

namespace {

using corvane::SourceEngineData;
using corvane::offsets::GameModule;
using velloc::testing::CapturedLog;

using NeverCalled = corvane::testing::NeverCalledCallbacks;

// A PE's time stamp with all its eight digits; an ELF file has none.
bool shows_build_stamp(const std::string& identity) {
#if defined(_WIN32)
  // The marker is cut off and the rest must be eight lowercase hex digits to the very end, so ",
  // time stamp 0x0012ab34" passes, while a stamp printed without its leading zeros does not.
  const std::string marker = ", time stamp 0x";
  const std::size_t at = identity.find(marker);
  if (at == std::string::npos) return false;
  const std::string digits = identity.substr(at + marker.size());
  return digits.size() == 8 && digits.find_first_not_of("0123456789abcdef") == std::string::npos;
#else
  return identity.ends_with(", no time stamp");
#endif
}

TEST(RefusedModules, EachRowThatDoesNotFitIsOneErrorAndTheModuleIsLeftUnused) {
  const NeverCalled callbacks;
  const struct {
    // Selects the rows of the offset table that belong to this module, from which the expected
    // refusals are built.
    GameModule rows;
    std::string file;
    std::function<void(SourceEngineData&)> load;
  } cases[] = {
      {GameModule::Engine, "engine.dll", [&](SourceEngineData& data) { corvane::load_engine_dll(data, {callbacks}); }},
      {GameModule::Server, std::string(platform::library_prefix) + "server.dll",
       [&](SourceEngineData& data) { corvane::load_server_dll(data, {callbacks}); }},
  };
  for (const auto& c : cases) {
    SourceEngineData data;
    CapturedLog::clear();

    c.load(data);

    const auto records = CapturedLog::records();
    // The first two records, the path and the identity, are indexed below. The refusals start at
    // index 2.
    ASSERT_GE(records.size(), 2u) << c.file;
    EXPECT_TRUE(records[0].message.starts_with("loading " + c.file + " from path ")) << records[0].message;
    EXPECT_TRUE(records[1].message.starts_with(c.file + " image size 0x")) << records[1].message;
    EXPECT_TRUE(shows_build_stamp(records[1].message)) << records[1].message;
    EXPECT_EQ(records[1].level, 2);
    std::vector<std::string> refusals;
    for (std::size_t i = 2; i < records.size(); ++i) {
      EXPECT_EQ(records[i].level, 4) << records[i].message;
      EXPECT_EQ(records[i].module_path, "corvane::kq5dlls");
      EXPECT_EQ(records[i].file, "src\\kq5dlls");
      // Cuts the message before the image size, which belongs to the small module and not to the
      // table. If the phrase is missing, find gives npos and the whole message stays, so an error
      // of another kind fails the comparison.
      refusals.push_back(records[i].message.substr(0, records[i].message.find(" lies outside the image of 0x")));
    }
    std::vector<std::string> expected;
    // Built from the table itself, so a new row is expected here without a change to this test.
    // The loader must go on past the first bad row and keep the table's order.
    for (const auto& row : corvane::offsets::offset_table) {
      if (row.module == c.rows)
        expected.push_back(fmt::format("refusing {}: {} at {:#x}", c.file, row.name, row.offset));
    }
    EXPECT_EQ(refusals, expected) << "one record per row, in the table's order, and no failed release";
    // A new object as the measure: after the refusals no entry may hold an address.
    EXPECT_EQ(fmt::format("{}", data), fmt::format("{}", SourceEngineData{})) << c.file;
  }
}

}  // namespace
