// The real plugin binary, loaded and driven as the host drives it. The
// plugin's state is per process, and ctest runs each case in its own.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/plugin_module.h"
#include "velloc/sq_register.h"
#include "velloc/testing/captured_log.h"
#include "velloc/testing/once_per_process.h"

namespace {

using namespace std::chrono_literals;

// Wall-clock milliseconds, the measure the host log's timestamps are compared in; a steady clock
// would have a different starting point.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class RealPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    VELLOC_ONCE_PER_PROCESS();
    auto loaded = fakes::PluginModule::load(fakes::default_plugin_path());
    ASSERT_TRUE(loaded) << loaded.error();
    // An optional, because the module can only be built once loading has succeeded; tests must not
    // call plugin() before this.
    plugin_.emplace(std::move(*loaded));
  }

  const fakes::PluginExports& plugin() const { return plugin_->exports(); }

  void init(velloc::LogMessageFn log_message = velloc::testing::CapturedLog::log_message()) {
    functions_ = {log_message, nullptr, nullptr};
    plugin().init(&functions_, &info_);
  }

  // The records after PLUGIN_INIT's two.
  std::vector<velloc::testing::CapturedRecord> lines_after_init() {
    auto lines = velloc::testing::CapturedLog::records();
    EXPECT_GE(lines.size(), 2u);
    lines.erase(lines.begin(), lines.size() < 2 ? lines.end() : lines.begin() + 2);
    return lines;
  }

  // The upper bits are filled on purpose: the records must carry 0x2A2A, the low part, which shows
  // that the rest of the slot is not passed on as the handle.
  static constexpr std::uint64_t handle_slot = 0xA1B2'C3D4'0000'2A2Aull;
  velloc::HostFunctionTable functions_{};
  velloc::HostPluginInfo info_{nullptr, nullptr, handle_slot};
  std::optional<fakes::PluginModule> plugin_;
};

TEST_F(RealPlugin, InitLogsThroughTheHost) {
  const std::uint64_t before = now_ms();
  init();
  const std::uint64_t after = now_ms();
  const auto lines = velloc::testing::CapturedLog::records();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "plugin logging initialized");
  // The version the manifest states, which the host reads from the DLL.
  EXPECT_EQ(lines[1].message, "corvane " CORVANE_VERSION " loaded");
  for (const velloc::testing::CapturedRecord& line : lines) {
    EXPECT_EQ(line.level, 2);
    EXPECT_EQ(line.module_path, "corvane");
    EXPECT_EQ(line.file, "src\\lib");
    EXPECT_GT(line.line, 0u);
    EXPECT_EQ(line.plugin_handle, 0x2A2Au);
    EXPECT_GE(line.timestamp, before);
    EXPECT_LE(line.timestamp, after);
  }
}

// A value above the known kinds and a negative one must each give one warning with the number as
// it was passed, and no other record.
TEST_F(RealPlugin, UnknownModuleKindsAreLoggedAndGoNoFurther) {
  init();
  plugin().inform_dll_load(7, nullptr);
  plugin().inform_dll_load(-1, nullptr);
  const auto lines = lines_after_init();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "PLUGIN_INFORM_DLL_LOAD called with unknown PluginLoadDLL type 7");
  EXPECT_EQ(lines[1].message, "PLUGIN_INFORM_DLL_LOAD called with unknown PluginLoadDLL type -1");
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, 3);
    EXPECT_EQ(line.module_path, "corvane");
  }
}

// Covers an ordinary warning, a fatal failure and a known module kind in turn: none may reach the
// captured log or bring the process down.
TEST_F(RealPlugin, ANullLogFunctionInitialisesSilently) {
  init(nullptr);
  plugin().inform_dll_load(7, nullptr);
  plugin().inform_sqvm_destroyed(3);  // a fatal failure, reported nowhere
  plugin().inform_dll_load(static_cast<std::int32_t>(velloc::PluginLoadDLL::Client), nullptr);
  EXPECT_TRUE(velloc::testing::CapturedLog::records().empty());
}

TEST_F(RealPlugin, ANullPresenceReturnsAtOnceEvenBeforeInit) {
  auto call = std::async(std::launch::async, [&] { plugin().receive_presence(nullptr); });
  EXPECT_EQ(call.wait_for(30s), std::future_status::ready);
  init();
  const std::array<std::uint8_t, 16> presence{};
  plugin().receive_presence(presence.data());
  EXPECT_EQ(velloc::testing::CapturedLog::records().size(), 2u) << "PLUGIN_INIT's records only";
}

TEST_F(RealPlugin, AModuleLoadDuringInitIsDeliveredOnlyOnceTheObjectIsPublished) {
  // The host's log function holds PLUGIN_INIT at its log line, before the
  // plugin object is published, until the test lets it go.
  std::mutex mutex;
  std::condition_variable changed;
  bool init_logged = false, release_init = false;
  velloc::testing::CapturedLog::set_observer([&](const velloc::testing::CapturedRecord& line) {
    if (line.message != "plugin logging initialized") return;
    std::unique_lock lock(mutex);
    init_logged = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release_init; });
  });

  auto initialising = std::async(std::launch::async, [&] { init(); });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return init_logged; }));
  }
  std::atomic<bool> delivered{false};
  auto notifying = std::async(std::launch::async, [&] {
    plugin().inform_dll_load(static_cast<std::int32_t>(velloc::PluginLoadDLL::Server), nullptr);
    delivered = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(delivered) << "the notification went through before the plugin object was published";

  {
    std::lock_guard lock(mutex);
    release_init = true;
  }
  changed.notify_all();
  ASSERT_EQ(initialising.wait_for(30s), std::future_status::ready) << "PLUGIN_INIT did not return once let go";
  ASSERT_EQ(notifying.wait_for(30s), std::future_status::ready) << "the held notification was never delivered";
  initialising.get();
  notifying.get();
  EXPECT_TRUE(delivered);
  velloc::testing::CapturedLog::set_observer(nullptr);
}

std::vector<std::string> report_of(const std::vector<velloc::testing::CapturedRecord>& lines) {
  std::vector<std::string> messages;
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, 4);
    EXPECT_EQ(line.module_path, "velloc::tslog");
    messages.push_back(line.message);
  }
  return messages;
}

TEST_F(RealPlugin, ASecondInitIsAFatalFailureThatReturnsToTheHost) {
  init();
  init();
  auto lines = lines_after_init();
  // One error from the plugin itself and five lines of report. The first is taken off so that
  // report_of sees just the five.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0].message, "failed to set CREATE_OBJECT_FUNC");
  EXPECT_EQ(lines[0].level, 4);
  lines.erase(lines.begin());
  const auto report = report_of(lines);
  EXPECT_EQ(report[0], "");
  EXPECT_TRUE(report[1].starts_with("plugin panicked at velloc/include/velloc/entry.h:")) << report[1];
  // The line number after the colon is left out of the comparison, so edits to that file do not
  // break the test.
  EXPECT_EQ(report[2], "full message:");
  EXPECT_TRUE(report[3].starts_with("panicked at 'failed to install the host log sink")) << report[3];
  EXPECT_EQ(report[4], "");
}

TEST_F(RealPlugin, AnUnknownScriptContextIsAFatalFailureThatReturnsToTheHost) {
  init();
  plugin().inform_sqvm_destroyed(3);
  // A second call after the failure must return too and log nothing: the report stays at five
  // lines.
  plugin().inform_sqvm_destroyed(1);
  const auto report = report_of(lines_after_init());
  ASSERT_EQ(report.size(), 5u);
  EXPECT_TRUE(report[1].starts_with("plugin panicked at velloc/src/wrappers/tessaril.cpp:")) << report[1];
  EXPECT_TRUE(report[3].starts_with("panicked at 'internal error: entered unreachable code', ")) << report[3];
}

// The host's script-VM table; entry 0 counts registrations.
std::atomic<int> registrations{0};
void PLATFORM_MSABI count_registration(void*, velloc::SqFuncRegistration*, std::uint8_t) { ++registrations; }

TEST_F(RealPlugin, AScriptVmIsAnnouncedAfterWaitingForItsTable) {
  std::array<void*, 34> table;
  // Each entry gets a non-null value, the table's own address; entry 0 alone is replaced by a
  // function that can be called.
  table.fill(&table);
  const auto entry0 = &count_registration;
  // Copies the pointer's bytes, since a function pointer does not convert to void* by a plain cast
  // in standard C++.
  std::memcpy(&table[0], &entry0, sizeof entry0);
  init();
  plugin().init_sqvm_server(table.data());

  int server_vm = 0, ui_vm = 0;
  plugin().inform_sqvm_created(0, &server_vm);
  auto ui = std::async(std::launch::async, [&] { plugin().inform_sqvm_created(2, &ui_vm); });
  // The UI VM depends on the client table, not the server table set above, so the call must still
  // be waiting after 300 ms.
  EXPECT_EQ(ui.wait_for(300ms), std::future_status::timeout) << "the UI VM did not wait for the client table";
  plugin().init_sqvm_client(table.data());
  EXPECT_EQ(ui.wait_for(30s), std::future_status::ready);

  const auto lines = lines_after_init();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "PLUGIN_INFORM_SQVM_CREATED called SERVER");
  EXPECT_EQ(lines[1].message, "PLUGIN_INFORM_SQVM_CREATED called UI");
  EXPECT_EQ(lines[1].module_path, "corvane");
  // Announcing the VMs must not register any script function in this setup.
  EXPECT_EQ(registrations.load(), 0);
}

}  // namespace
