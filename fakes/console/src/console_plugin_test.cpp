// A plugin binary registering through the real framework code, loaded and
// driven as the host drives it, then used from the console.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/console.h"
#include "fakes/plugin_module.h"
#include "velloc/testing/captured_log.h"

namespace {

class ConsolePlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = fakes::PluginModule::load(fakes::game_directory() / "test_plugins" / CONSOLE_TEST_PLUGIN);
    ASSERT_TRUE(loaded) << loaded.error();
    plugin_.emplace(std::move(*loaded));
    console().set_output([this](std::string_view line) { output_.emplace_back(line); });

    functions_ = {velloc::testing::CapturedLog::log_message(), nullptr, fakes::Console::create_object()};
    plugin_->exports().init(&functions_, &info_);
    plugin_->exports().inform_dll_load(static_cast<std::int32_t>(velloc::PluginLoadDLL::Engine),
                                       &console().engine_functions());
  }

  static fakes::Console& console() { return fakes::Console::instance(); }

  // What the plugin's callbacks saw.
  static std::vector<std::string> plugin_messages() {
    std::vector<std::string> messages;
    for (const velloc::testing::CapturedRecord& line : velloc::testing::CapturedLog::records()) {
      if (line.module_path == "console_plugin::seen") messages.push_back(line.message);
    }
    return messages;
  }

  velloc::HostFunctionTable functions_{};
  velloc::HostPluginInfo info_{nullptr, nullptr, 1};
  std::optional<fakes::PluginModule> plugin_;
  std::vector<std::string> output_;
};

TEST_F(ConsolePlugin, RegistersThroughTheHostAndTheEngine) {
  EXPECT_EQ(velloc::testing::CapturedLog::messages(),
            (std::vector<std::string>{"plugin logging initialized", "Registering ConVar sim_test_level",
                                      "Registering ConVar sim_test_hidden", "Registering ConCommand sim_test_echo",
                                      "Registering ConCommand sim_test_read"}));
  const fakes::ConVarObject* level = console().find_convar("sim_test_level");
  ASSERT_NE(level, nullptr);
  EXPECT_STREQ(level->help, "a level from 0 to 10");
  EXPECT_EQ(level->flags, 4);
  EXPECT_NE(level->change_callback, nullptr);
  ASSERT_NE(console().find_concommand("sim_test_echo"), nullptr);
  EXPECT_EQ(console().help_text("sim_test_read"), "logs sim_test_level");
}

TEST_F(ConsolePlugin, AVariableCanBeSetReadAndPrinted) {
  console().execute("sim_test_read");
  console().execute("sim_test_level 8");
  console().execute("sim_test_read");
  console().execute("sim_test_level 12");
  console().execute("sim_test_level");
  EXPECT_EQ(plugin_messages(), (std::vector<std::string>{
                                   "sim_test_level is \"5\" as text and 5 as integer",
                                   "sim_test_level changed from \"5\" (5) to \"8\"",
                                   "sim_test_level is \"8\" as text and 8 as integer",
                                   "sim_test_level changed from \"8\" (8) to \"10\"",
                               }));
  EXPECT_EQ(output_,
            (std::vector<std::string>{"\"sim_test_level\" = \"10\" (default \"5\")", " - a level from 0 to 10"}));
}

TEST_F(ConsolePlugin, ACommandReceivesExactlyTheWordsTyped) {
  console().execute("sim_test_echo  Alpha   3");
  console().execute("  sim_test_echo\t");
  console().execute(
      "sim_test_echo caf\xC3\xA9 \xFF\xFE"
      "x");
  console().execute("sim_test_echo " + std::string(600, 'y'));
  const auto messages = plugin_messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0], "echo command \"sim_test_echo\" args [\"Alpha\", \"3\"]");
  EXPECT_EQ(messages[1], "echo command \"sim_test_echo\" args []");
  EXPECT_EQ(messages[2], "echo command \"sim_test_echo\" args [\"caf\xC3\xA9\", \"\xEF\xBF\xBD\xEF\xBF\xBDx\"]");
  EXPECT_EQ(messages[3], "echo command \"sim_test_echo\" args [\"" + std::string(511 - 14, 'y') + "\"]");
}

TEST_F(ConsolePlugin, AVariableNotToBeReadAsTextStillPrintsAtTheConsole) {
  console().execute("sim_test_hidden");
  console().execute("sim_test_nothing");
  EXPECT_EQ(output_, (std::vector<std::string>{"\"sim_test_hidden\" = \"secret\" (default \"secret\")",
                                               "Unknown command \"sim_test_nothing\""}));
}

}  // namespace
