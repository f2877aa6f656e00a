// Many threads through the plugin's boundaries at once, for ThreadSanitizer
// (the native-tsan build fails a run that reports anything): host threads
// racing PLUGIN_INIT with the first notifications, and console commands,
// both hooks and repeated notifications running together on a live server.
// The exports are the ones the root file generates for HooksPlugin. Each case
// needs a process of its own, as ctest gives it: the slots are the process's.
//
// The game's own memory is changed only on threads the plugin's locks order
// (bot_spawn's create_fake_client) or on memory no other thread reads (the
// connect thread's own client objects): the plugin reads game memory without
// coordinating with the game by design, which a sanitizer cannot tell from a
// fault.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bots/mod.h"
#include "corvane/offsets/engine.h"
#include "fakes/console.h"
#include "fakes/game.h"
#include "fakes/offset_at.h"
#include "platform/module.h"
#include "plugin.h"
#include "velloc/testing/captured_log.h"
#include "velloc/testing/once_per_process.h"

namespace {

using velloc::testing::CapturedLog;
using Exports = velloc::Exports<corvane::HooksPlugin, corvane::lib_site>;
namespace engine = corvane::offsets::engine;

constexpr auto engine_kind = static_cast<std::int32_t>(velloc::PluginLoadDLL::Engine);
constexpr auto client_kind = static_cast<std::int32_t>(velloc::PluginLoadDLL::Client);
constexpr auto server_kind = static_cast<std::int32_t>(velloc::PluginLoadDLL::Server);

void no_sleep(std::uint64_t) {}

std::size_t count_of(std::string_view message) {
  const auto messages = CapturedLog::messages();
  return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

std::size_t count_starting(std::string_view prefix) {
  const auto messages = CapturedLog::messages();
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); }));
}

std::vector<std::string> errors() {
  std::vector<std::string> found;
  for (const auto& record : CapturedLog::records()) {
    if (record.level == 4) found.push_back(record.message);
  }
  return found;
}

// Waits, bounded, for something the plugin's own threads do.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Threads that start together, as close as the scheduler allows.
class StartingLine {
 public:
  explicit StartingLine(int runners) : waiting_(runners) {}
  void arrive() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

class Stress : public ::testing::Test {
 protected:
  void SetUp() override {
    VELLOC_ONCE_PER_PROCESS();
    auto loaded = fakes::Game::load(platform::executable_path()->parent_path());
    ASSERT_TRUE(loaded) << loaded.error();
    game_.emplace(*loaded);
    fakes::Console::instance().set_output([](std::string_view) {});
    script_table_.fill(&script_table_);  // any non-null entries; no function is marked
  }

  void init() { Exports::init(&functions_, &info_); }
  void engine_notification() { Exports::dll_load(engine_kind, &fakes::Console::instance().engine_functions()); }
  const corvane::HooksPlugin& plugin() const { return velloc::plugin_object<corvane::HooksPlugin>(); }

  // The server notification's work without its ten-second pause.
  void server_loaded_now() {
    const std::size_t before = count_of("SomeRunUsercmdFunc is already hooked") + count_of("hooked SomeRunUsercmdFunc");
    plugin().start_up(velloc::ServerLoaded{}, &no_sleep);
    ASSERT_TRUE(eventually([&] {
      return count_of("SomeRunUsercmdFunc is already hooked") + count_of("hooked SomeRunUsercmdFunc") > before;
    }));
  }

  velloc::HostFunctionTable functions_{CapturedLog::log_message(), nullptr, fakes::Console::create_object()};
  velloc::HostPluginInfo info_{nullptr, nullptr, 7};
  std::array<void*, 34> script_table_{};
  std::optional<fakes::Game> game_;
};

TEST_F(Stress, EightHostThreadsRaceInitWithTheFirstNotifications) {
  const velloc::EngineFunctions* engine_record = &fakes::Console::instance().engine_functions();
  int server_vm = 0, client_vm = 0, ui_vm = 0;
  const std::array<std::uint8_t, 16> presence{};
  const std::vector<std::function<void()>> host_threads = {
      [&] { init(); },
      [&] { Exports::dll_load(engine_kind, engine_record); },
      [&] { Exports::dll_load(engine_kind, engine_record); },  // the loser of the two becomes EngineFailed
      [&] { Exports::dll_load(client_kind, nullptr); },
      [&] {
        Exports::init_sqvm(script_table_.data(), velloc::ScriptContext::Client);
        Exports::init_sqvm(script_table_.data(), velloc::ScriptContext::Server);
      },
      [&] {
        Exports::sqvm_created(0, &server_vm);
        Exports::sqvm_created(1, &client_vm);
        Exports::sqvm_created(2, &ui_vm);
      },
      [&] {
        for (std::int32_t context = 0; context < 3; ++context) Exports::sqvm_destroyed(context);
        Exports::receive_presence(reinterpret_cast<velloc::HostPresence*>(const_cast<std::uint8_t*>(presence.data())));
        Exports::receive_presence(nullptr);
      },
      [&] {
        Exports::dll_load(7, nullptr);
        Exports::dll_load(engine_kind, nullptr);
        Exports::dll_load(server_kind, nullptr);  // its loader thread sleeps past the end of the test
      },
  };
  StartingLine line(static_cast<int>(host_threads.size()));
  std::vector<std::thread> threads;
  for (const auto& body : host_threads) {
    threads.emplace_back([&line, &body] {
      line.arrive();
      body();
    });
  }
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(count_of("plugin logging initialized"), 1u);
  EXPECT_EQ(count_of("Registering ConVar bot_clang_tag"), 1u) << "one engine notification registered the console";
  EXPECT_EQ(count_of("hooked SomeSubFunc_Connect"), 1u);
  EXPECT_EQ(count_starting("base matsys addr: 0x"), 1u);
  // The script VM and unknown-kind lines may come before the log sink is in
  // place, and are then lost as they should be: they do not wait for init.
  EXPECT_EQ(errors(), std::vector<std::string>{});
  EXPECT_NE(fakes::Console::instance().find_concommand("bot_spawn"), nullptr);
}

TEST_F(Stress, ConsoleCommandsHooksAndNotificationsRunTogether) {
  init();
  engine_notification();
  server_loaded_now();
  CapturedLog::clear();

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> ticks{0};
  std::thread game_thread([&] {
    while (!stop) {
      game_->run_tick();
      ++ticks;
    }
  });

  // Clients that connect over and over, each object this thread's own: a
  // bot now and then (each logs a line), a human at full speed.
  std::atomic<std::uint64_t> connects{0};
  std::vector<std::byte> bot_client(engine::client_stride), human_client(engine::client_stride);
  bot_client[engine::client::fake_player.offset] = std::byte{1};
  std::thread connect_thread([&] {
    const auto connect = fakes::at(engine::some_sub_func_connect, game_->engine_base());
    for (std::uint64_t n = 0; !stop; ++n) {
      if (n % 64 == 0 && n < 64 * 2000) {
        connect(bot_client.data(), nullptr);
        ++connects;
      }
      connect(human_client.data(), nullptr);
      ++connects;
    }
  });

  constexpr int rounds = 40;
  std::thread command_thread([&] {
    for (int round = 0; round < rounds; ++round) {
      for (const std::string& command :
           {std::string("bot_spawn"), fmt::format("bot_spawn Stress{} 3", round), std::string("bots_peak"),
            fmt::format("bot_find Stress{}", round), std::string("bot_dump_players"),
            fmt::format("set_clan_tag {} SET{}", round % 8, round)}) {
        fakes::Console::instance().execute(command);
      }
      if (round % 10 == 0) fakes::Console::instance().execute("peak_connected_clients");
    }
  });
  std::thread variable_thread([&] {
    for (int round = 0; round < 4 * rounds; ++round) {
      fakes::Console::instance().execute(fmt::format("bot_clang_tag TAG{}", round));
    }
  });
  std::thread host_thread([&] {
    const velloc::EngineFunctions* engine_record = &fakes::Console::instance().engine_functions();
    for (int round = 0; round < rounds; ++round) {
      Exports::dll_load(engine_kind, engine_record);  // EngineFailed: the first record was stored
      plugin().start_up(velloc::ServerLoaded{}, &no_sleep);
      plugin().start_up(velloc::ClientLoaded{}, &no_sleep);
      Exports::sqvm_destroyed(round % 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  command_thread.join();
  variable_thread.join();
  host_thread.join();
  ASSERT_TRUE(eventually([&] {
    return count_of("SomeRunUsercmdFunc is already hooked") == rounds && count_of("hooking client functions") == rounds;
  })) << "every loader thread of the repeated notifications finished";
  const std::uint64_t ticks_before_stop = ticks;
  ASSERT_TRUE(eventually([&] { return ticks > ticks_before_stop + 10; })) << "the game loop still ticks";
  stop = true;
  game_thread.join();
  connect_thread.join();

  EXPECT_EQ(errors(), std::vector<std::string>{});
  EXPECT_EQ(game_->usercmd_calls(), ticks.load()) << "every tick reached the game's own function";
  EXPECT_GE(game_->connect_calls(), connects.load()) << "every connect reached the engine's own function";
  EXPECT_EQ(count_starting("spawned a bot : "), engine::client_count) << "bots filled the server";
  EXPECT_EQ(count_of("spawned a invalid bot"), 2u * rounds - engine::client_count);
  EXPECT_GT(game_->slot(0)->null_commands, 0u);
  EXPECT_EQ(game_->stray_null_commands(), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&human_client[engine::client::clan_tag.offset]), 6), "GAMING");
  EXPECT_EQ(*corvane::acquire(plugin().bots.clang_tag), fmt::format("TAG{}", 4 * rounds - 1));
}

}  // namespace
