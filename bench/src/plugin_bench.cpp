// The plugin's hot paths, each timed against its baseline in interleaved
// batches within one benchmark (see interleaved). The plugin object, the
// host's log sink, bot_cmds and the 32 client slots are set up in this
// process as the host and the game would leave them; the game functions are
// the empty ones of plugin_bench_functions.S and the slots sit in ordinary
// memory, so a figure holds the plugin's cost and nothing of a simulated
// game's bookkeeping. Each case also counts its heap allocations per call
// ("allocations").

#include <benchmark/benchmark.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "bots/cmds.h"
#include "bots/detour.h"
#include "bots/mod.h"
#include "corvane/offsets/engine.h"
#include "counting_allocator.h"
#include "hooking/hook.h"
#include "platform/abi.h"
#include "plugin.h"
#include "structs/cbaseclient.h"
#include "velloc/entry.h"
#include "velloc/log.h"
#include "velloc/tslog.h"
#include "velloc/wrappers/concommands.h"
#include "velloc/wrappers/convars.h"

extern "C" {
PLATFORM_MSABI void* bench_player_by_index(std::int32_t index);
PLATFORM_MSABI void bench_run_null_command(void* player);
PLATFORM_MSABI void bench_client_fully_connected(void* null, std::uint16_t edict, bool fully);
PLATFORM_MSABI void* bench_create_fake_client(corvane::offsets::engine::Server* server, const char* name,
                                              const char* empty, const char* same_empty, std::int32_t team,
                                              std::int32_t zero);
PLATFORM_MSABI std::uintptr_t bench_usercmd_target(std::uint8_t flag);
PLATFORM_MSABI std::uintptr_t bench_usercmd_baseline_target(std::uint8_t flag);
PLATFORM_MSABI std::uintptr_t bench_connect_target(void* client, void* context);
PLATFORM_MSABI std::uintptr_t bench_connect_baseline_target(void* client, void* context);
}

namespace {

namespace engine = corvane::offsets::engine;
using corvane::offsets::engine::ConnectFn;
using corvane::offsets::server::RunUsercmdFn;

constexpr velloc::log::Site bench_site{"bench", "src\\plugin_bench"};

// What the host's log function and spdlog's callback do with a record.
std::uint64_t delivered_records = 0;
PLATFORM_MSABI void count_host_record(const velloc::HostLogRecord* /*record*/) { ++delivered_records; }

// The 32 client slots, every one a fully connected bot, named from the
// plugin's name table. The connecting bot's name is past std::string's
// inline capacity, so a copy of it would show as an allocation.
constexpr std::size_t connecting_slot = 15;  // "Standby_For_BotDrop"
alignas(64) std::byte client_slots[engine::client_count * engine::client_stride];
std::byte* client_slot(std::size_t slot) { return client_slots + slot * engine::client_stride; }

alignas(16) std::byte bot_cmds_object[velloc::convar_layout::engine_area];
void set_bot_cmds(std::int32_t value) { velloc::convar_layout::value_int.write(bot_cmds_object, value); }

// The baselines' replacements are noexcept like the plugin's, which makes
// them call the original instead of jumping to it.
RunUsercmdFn usercmd_baseline_original = nullptr;
PLATFORM_MSABI std::uintptr_t empty_usercmd_replacement(std::uint8_t flag) noexcept {
  return usercmd_baseline_original(flag);
}

// The connect hook's work for a bot, without its lock: the same tag, the same
// write and, since the host logs at info, the same record.
ConnectFn connect_baseline_original = nullptr;
PLATFORM_MSABI std::uintptr_t connect_without_lock(void* address, void* context) noexcept {
  if (const std::optional<corvane::CbaseClient> client = corvane::CbaseClient::from_addr(address);
      client && client->is_bot()) {
    client->set_clan_tag(velloc::plugin_object<corvane::HooksPlugin>().bots.clang_tag.unguarded_value());
    VELLOC_INFO(corvane::detour_site, "set the clan tag for {}", client->log_name());
  }
  return connect_baseline_original(address, context);
}

// Places an enabled hook; the slot, when given, holds it before the target is
// patched, as the plugin's own installation does.
std::optional<hooking::InlineHook*> place_hook(void* target, void* replacement,
                                               velloc::OnceSlot<hooking::InlineHook*>* slot) {
  auto created = hooking::InlineHook::create(target, replacement);
  if (!created) return std::nullopt;
  auto* hook = new hooking::InlineHook(std::move(*created));  // lives for the process, as the plugin's do
  if (slot != nullptr && !slot->fill(hook)) return std::nullopt;
  if (!hook->enable()) return std::nullopt;
  return hook;
}

// The host and game state every benchmark runs in, made once.
bool set_up() {
  if (!velloc::tslog::install_log_sink(&count_host_record, 1)) return false;

  auto* plugin = new corvane::HooksPlugin(corvane::HooksPlugin::create());  // published: lives for the process
  if (!velloc::PLUGIN_OBJECT<corvane::HooksPlugin>.fill(plugin)) return false;
  if (!corvane::BOT_CMDS.fill(velloc::ConVarHandle(bot_cmds_object))) return false;

  for (std::size_t slot = 0; slot < engine::client_count; ++slot) {
    std::byte* client = client_slot(slot);
    const auto edict = static_cast<std::uint16_t>(slot + 1);
    const auto signon = static_cast<std::int32_t>(corvane::SignonState::Full);
    const std::uint8_t fake_player = 1;
    const std::string_view name = corvane::BotNameTable[slot % corvane::BotNameTable.size()];
    engine::client::edict.write(client, edict);
    std::memcpy(engine::client::name.in(client).data(), name.data(), name.size());
    engine::client::signon.write(client, signon);
    engine::client::fake_player.write(client, fake_player);
  }
  {
    auto data = corvane::acquire(plugin->source_engine_data);
    data->server = reinterpret_cast<engine::Server*>(client_slots);
    data->game_clients = reinterpret_cast<engine::GameClients*>(client_slots);
    data->create_fake_client = &bench_create_fake_client;
    data->client_fully_connected = &bench_client_fully_connected;
    data->run_null_command = &bench_run_null_command;
    data->player_by_index = &bench_player_by_index;
    data->client_array = corvane::ClientArray::from_addr(client_slots);
  }

  const auto usercmd_baseline = place_hook(reinterpret_cast<void*>(&bench_usercmd_baseline_target),
                                           reinterpret_cast<void*>(&empty_usercmd_replacement), nullptr);
  const auto connect_baseline = place_hook(reinterpret_cast<void*>(&bench_connect_baseline_target),
                                           reinterpret_cast<void*>(&connect_without_lock), nullptr);
  if (!usercmd_baseline || !connect_baseline) return false;
  usercmd_baseline_original = (*usercmd_baseline)->original<RunUsercmdFn>();
  connect_baseline_original = (*connect_baseline)->original<ConnectFn>();
  return place_hook(reinterpret_cast<void*>(&bench_usercmd_target), reinterpret_cast<void*>(&corvane::usercmd_hook),
                    &corvane::SomeRunUsercmdFunc) &&
         place_hook(reinterpret_cast<void*>(&bench_connect_target), reinterpret_cast<void*>(&corvane::connect_hook),
                    &corvane::SomeSubFunc_Connect);
}

bool ready(benchmark::State& state) {
  static const bool set = set_up();
  if (!set) state.SkipWithError("the plugin's state could not be set up");
  return set;
}

// Runs `body` `calls` times; returns the nanoseconds that took.
template <class Body>
double time_batch(std::size_t calls, Body& body) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t call = 0; call < calls; ++call) body();
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
}

// Times a subject against its baseline in one benchmark: each iteration runs
// a batch of `calls` calls of each, and the two take turns at going first, so
// that both meet the same clock speed, caches and neighbours and neither
// gains from its place in the order. A batch is long enough (several
// microseconds) that the clock reads around it do not count. Reports both per
// call (baseline_ns, subject_ns) and the subject's heap allocations per call.
template <class Baseline, class Subject>
void interleaved(benchmark::State& state, std::size_t calls, Baseline baseline, Subject subject) {
  double baseline_ns = 0;
  double subject_ns = 0;
  std::uint64_t subject_allocations = 0;
  const auto time_subject = [&] {
    const std::uint64_t before = bench::allocation_count();
    subject_ns += time_batch(calls, subject);
    subject_allocations += bench::allocation_count() - before;
  };
  bool subject_first = false;
  for (auto _ : state) {
    if (subject_first) time_subject();
    baseline_ns += time_batch(calls, baseline);
    if (!subject_first) time_subject();
    subject_first = !subject_first;
  }
  const double total_calls = static_cast<double>(state.iterations()) * static_cast<double>(calls);
  state.counters["baseline_ns"] = baseline_ns / total_calls;
  state.counters["subject_ns"] = subject_ns / total_calls;
  state.counters["allocations"] = static_cast<double>(subject_allocations) / total_calls;
}

// steps_per_call steps, each an add to a register that the compiler can
// neither fold nor drop and then `statement`. The adds make one chain through
// the call, so each step waits a cycle for the one before, as in a loop of one
// cycle; 64 steps a loop iteration, since the loop around a single statement
// below a nanosecond, with its cost and its alignment, would be half the
// figure.
constexpr std::size_t steps_per_call = 16384;
template <class Statement>
[[gnu::always_inline]] inline void one_cycle_steps(const Statement& statement) {
  std::uint64_t work = 0;
  for (std::size_t block = 0; block < steps_per_call / 64; ++block) {
#pragma GCC unroll 64
    for (int step = 0; step < 64; ++step) {
      ++work;
      asm volatile("" : "+r"(work));
      statement();
    }
  }
}

// usercmd_hook with bot_cmds 0, through the real hook, against an empty
// replacement through the same facility.
void BM_UsercmdHook(benchmark::State& state) {
  if (!ready(state)) return;
  set_bot_cmds(0);
  interleaved(
      state, 2048, [] { benchmark::DoNotOptimize(bench_usercmd_baseline_target(0)); },
      [] { benchmark::DoNotOptimize(bench_usercmd_target(0)); });
}

// The bot command pass over 32 fully connected bots, against the same 32
// player_by_index + run_null_command calls with no lock.
void BM_BotCommandPass(benchmark::State& state) {
  if (!ready(state)) return;
  set_bot_cmds(1);
  const corvane::SourceEngineData& data =
      velloc::plugin_object<corvane::HooksPlugin>().source_engine_data.unguarded_value();
  auto player_by_index = data.player_by_index;
  auto run_null_command = data.run_null_command;
  interleaved(
      state, 64,
      [&] {
        benchmark::DoNotOptimize(player_by_index);
        benchmark::DoNotOptimize(run_null_command);
        for (std::int32_t index = 1; index <= static_cast<std::int32_t>(engine::client_count); ++index) {
          run_null_command(player_by_index(index));
        }
      },
      [] { corvane::run_bot_commands(velloc::plugin_object<corvane::HooksPlugin>().source_engine_data); });
}

// connect_hook for a bot, through the real hook, against the same tag write
// without the lock through the same facility.
void BM_ConnectHook(benchmark::State& state) {
  if (!ready(state)) return;
  interleaved(
      state, 32, [] { benchmark::DoNotOptimize(bench_connect_baseline_target(client_slot(connecting_slot), nullptr)); },
      [] { benchmark::DoNotOptimize(bench_connect_target(client_slot(connecting_slot), nullptr)); });
}

// A debug statement while the host's sink holds the maximum at info, against
// an empty statement, each after a cycle of work.
void BM_DebugBelowMaxLevel(benchmark::State& state) {
  if (!ready(state)) return;
  const std::string name = "perhaps_bot";
  interleaved(
      state, 1, [] { one_cycle_steps([] {}); },
      [&] { one_cycle_steps([&] { VELLOC_DEBUG(bench_site, "spawned a bot : {}", name); }); });
}

class CallbackSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  using Callback = void (*)(const spdlog::details::log_msg&);
  explicit CallbackSink(Callback callback) : callback_(callback) {}

 private:
  void sink_it_(const spdlog::details::log_msg& message) override { callback_(message); }
  void flush_() override {}

  Callback callback_;
};

void count_spdlog_record(const spdlog::details::log_msg& /*message*/) { ++delivered_records; }

// One info record delivered to a host function that only counts, against
// spdlog formatting the same message for a callback sink that only counts.
void BM_InfoRecord(benchmark::State& state) {
  if (!ready(state)) return;
  spdlog::logger logger("corvane::bots", std::make_shared<CallbackSink>(&count_spdlog_record));
  logger.set_level(spdlog::level::info);
  const std::string name = "perhaps_bot";
  interleaved(
      state, 128, [&] { logger.info("spawned a bot : {}", name); },
      [&] { VELLOC_INFO(corvane::bots_site, "spawned a bot : {}", name); });
}

// A full 512-byte command line of ASCII words of assorted lengths.
velloc::EngineCommandArgs full_command_line() {
  velloc::EngineCommandArgs engine_args{};
  engine_args.has_command = 1;
  constexpr std::string_view words[] = {"bot_spawn", "perhaps_bot", "2", "Standby_For_BotDrop", "x", "bot_clang_tag"};
  std::string line;
  for (std::size_t i = 0; line.size() < sizeof engine_args.line; ++i) {
    if (!line.empty()) line += ' ';
    line += words[i % std::size(words)];
  }
  std::memcpy(engine_args.line, line.data(), sizeof engine_args.line);  // no NUL: the line fills its field
  return engine_args;
}

// CommandArgs of a full line, against splitting the same line with
// std::istringstream.
void BM_CommandArgs(benchmark::State& state) {
  const velloc::EngineCommandArgs engine_args = full_command_line();
  interleaved(
      state, 8,
      [&] {
        std::istringstream stream(std::string(engine_args.line, sizeof engine_args.line));
        std::vector<std::string> words;
        for (std::string word; stream >> word;) words.push_back(std::move(word));
        benchmark::DoNotOptimize(words);
      },
      [&] {
        velloc::CommandArgs args = velloc::CommandArgs::from_engine(&engine_args);
        benchmark::DoNotOptimize(args);
      });
}

BENCHMARK(BM_UsercmdHook);
BENCHMARK(BM_BotCommandPass);
BENCHMARK(BM_ConnectHook);
BENCHMARK(BM_DebugBelowMaxLevel);
BENCHMARK(BM_InfoRecord);
BENCHMARK(BM_CommandArgs);

}  // namespace

BENCHMARK_MAIN();
