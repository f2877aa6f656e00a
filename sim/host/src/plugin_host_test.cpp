/*
 * Checks that the built plugin loads, printing the loader's error otherwise.
 */
#include <gtest/gtest.h>

#include "sim/host_log.h"
#include "sim/plugin_module.h"

TEST(PluginModule, LoadsTheBuiltPlugin) {
  auto plugin = sim::PluginModule::load(sim::default_plugin_path());
  ASSERT_TRUE(plugin) << plugin.error();
}
