/*
 * Registers the bot console variables and commands once the engine module is loaded, then serves
 * two of the callbacks registered there. A console change of the clan tag is copied into the
 * plugin object under its own lock. The spawn command reads the engine entries and the name list
 * from the same object, picks a name and team, and has the engine create and connect the bot.
 * Until both the engine and server entries are filled, the command only logs a warning.
 */
#include "bots/mod.h"

#include <optional>
#include <random>
#include <utility>
#include <variant>

#include "bots/convars.h"
#include "bots/debug_commands.h"
#include "plugin.h"
#include "structs/cbaseclient.h"
#include "structs/cbaseplayer.h"
#include "velloc/text.h"

namespace corvane {
namespace {

constexpr std::int32_t bot_console_flags = 4;

velloc::ConVarHandle register_bot_convar(velloc::ConVarRegistration registration) {
  const std::optional<velloc::ConVarHandle> handle = velloc::ConVarHandle::create();
  if (!handle) velloc::fail(fmt::format("couldn't create the convar {}", registration.name));
  // The registration is moved from here, so the failure text below uses the returned error and not
  // the name.
  if (const auto registered = handle->register_with_engine(std::move(registration)); !registered) {
    velloc::fail(fmt::format("failed to register the convar: {}", velloc::debug_text(registered.error())));
  }
  return *handle;
}

// One generator per thread, seeded on that thread's first call, so callers need no lock around it.
std::mt19937_64& thread_generator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

}  // namespace

void register_bot_console(const velloc::ModuleLoadEvent& event) {
  const auto* loaded = std::get_if<velloc::EngineLoaded>(&event);
  if (loaded == nullptr) return;
  const velloc::EngineFunctions& engine = loaded->functions;

  // The default matches the initial value of Bots::clang_tag. A callback during registration is
  // ignored, so the two have to agree.
  BOT_CLANG_TAG.fill(register_bot_convar({.name = "bot_clang_tag",
                                          .default_value = "BOT",
                                          .flags = bot_console_flags,
                                          .help_string = "the clan tag for the bot; use . to indicate no clan tag",
                                          .change_callback = &velloc::change_callback<&on_clan_tag_changed>}));
  BOT_CMDS.fill(register_bot_convar({.name = "bot_cmds",
                                     .default_value = "1",
                                     .flags = bot_console_flags,
                                     .help_string = "weather bots should have cmds ran"}));
  register_loadout_convars(engine);
  (void)engine.register_concommand("bot_spawn", &velloc::command_callback<&spawn_bot>, "spawns a bot on team 2",
                                   bot_console_flags);
  register_debug_commands(engine);
}

void on_clan_tag_changed(const velloc::ConVarChange& /*change*/) {
  // Tested, not waited for: the engine may call this during the variable's
  // own registration, before its handle is stored.
  const velloc::ConVarHandle* handle = BOT_CLANG_TAG.test();
  if (handle == nullptr) return;
  // Read before the lock is taken; without a value the previous tag stays.
  std::optional<std::string> value = handle->get_string();
  if (!value) return;
  const HooksPlugin& plugin = velloc::plugin_object<HooksPlugin>();
  *acquire(plugin.bots.clang_tag) = std::move(*value);
}

void spawn_bot(velloc::LazyCommandArgs& args) {
  const HooksPlugin& plugin = velloc::plugin_object<HooksPlugin>();
  // Held until return, across the engine calls. The connect hook runs inside create_fake_client
  // and takes the clan tag lock, so the order is engine data, names, clan tag; the reverse order
  // elsewhere could deadlock.
  auto data = acquire(plugin.source_engine_data);
  if (!engine_entries_filled(*data)) return warn_not_ready(bots_site, "bot_spawn", offsets::GameModule::Engine, *data);
  if (!server_entries_filled(*data)) return warn_not_ready(bots_site, "bot_spawn", offsets::GameModule::Server, *data);

  std::mt19937_64& generator = thread_generator();
  const auto names = acquire(plugin.bots.generic_bot_names);
  const std::vector<std::string>& words = args.args();

  std::string name;
  if (!words.empty()) {
    name = words[0];
  } else {
    // Both bounds are inclusive: 23 names give 0 to 22. The list must not be empty, or size() - 1
    // wraps around.
    std::uniform_int_distribution<std::size_t> pick(0, names->size() - 1);
    name = (*names)[pick(generator)];
  }
  // A missing or unparsable second word leaves this empty, and pick_team decides.
  const std::optional<std::int32_t> given_team = words.size() > 1 ? velloc::parse_decimal_i32(words[1]) : std::nullopt;
  const std::int32_t team = given_team ? *given_team : pick_team(*data);
  // c_str() would otherwise end the name at the first embedded null.
  std::erase(name, '\0');

  static constexpr char empty[] = "";
  const std::optional<CbaseClient> client = CbaseClient::from_addr(
      data->create_fake_client(data->server, name.c_str(), empty, empty, team, 0), data->client_array.layout());
  // Reached, for one, when the server has no free slot left.
  if (!client) {
    VELLOC_WARN(bots_site, "spawned a invalid bot");
    return;
  }
  data->client_fully_connected(nullptr, client->get_edict(), true);
  VELLOC_INFO(bots_site, "spawned a bot : {}", client->log_name());
}

std::int32_t pick_team(SourceEngineData& data) {
  std::int32_t slots = 0;
  std::int32_t on_team_2 = 0;
  data.client_array.for_each([&](std::size_t slot, const CbaseClient&) {
    ++slots;
    // Player indexes start at 1, so slot 0 is player 1.
    const auto player =
        CbasePlayer::from_addr(data.player_by_index(static_cast<std::int32_t>(slot + 1)), data.player_layout);
    if (player && player->get_team() == 2) ++on_team_2;
  });
  // Slots without a player count against team 2. With 32 slots, 16 on team 2 gives 16 < 16 and
  // team 2; 17 gives 15 < 17 and team 3.
  return slots - on_team_2 < on_team_2 ? 3 : 2;
}

}  // namespace corvane
