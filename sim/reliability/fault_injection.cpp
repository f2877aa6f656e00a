/*
 * Runs one fault row against a newly loaded plugin: arrange, cross, match the report, tick, then
 * the row's follow-up.
 */
#include "fault_injection.h"

#include <gtest/gtest.h>

#include <utility>

#include "fakes/console.h"
#include "velloc/testing/captured_log.h"
#include "velloc/testing/once_per_process.h"

namespace sim::reliability {

void PrintTo(const FaultRow& row, std::ostream* out) { *out << row.name; }

ExpectedRecord info(std::string module_path, std::string message) {
  return {info_level, std::move(module_path), std::move(message)};
}

void inject(const FaultRow& row, const std::filesystem::path& game_dir) {
  VELLOC_ONCE_PER_PROCESS();
  auto loaded = RealPlugin::load(game_dir, fakes::Console::create_object());
  ASSERT_TRUE(loaded) << loaded.error();
  RealPlugin& plugin = **loaded;
  if (row.arrange) {
    // A fatal assertion inside `arrange` only leaves `arrange`; this check stops the row before
    // `cross` runs half set up.
    ASSERT_NO_FATAL_FAILURE(row.arrange(plugin));
  }
  // Drops what loading and `arrange` logged, so only later records count towards the report.
  velloc::testing::CapturedLog::clear();

  ASSERT_TRUE(returns([&] { row.cross(plugin); }));

  EXPECT_TRUE(eventually_holds_report(row.report));
  EXPECT_TRUE(still_ticks(plugin.game()));
  if (row.then) {
    ASSERT_TRUE(returns([&] { row.then(plugin); }));
  }
}

}  // namespace sim::reliability
