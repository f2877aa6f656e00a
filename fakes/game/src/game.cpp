/*
 * Loads the fake game's modules into the process and drives them by calling functions and reading
 * memory at offsets from their bases. Loading ends by handing the engine's base to the server, and
 * only then is there a Game to call. Its methods reach the modules through helpers that turn an
 * offset of the ordinary build into the loaded build's, so an engine base must go with the
 * engine's build and a server base with the server's. Clients, players and counters live in the
 * modules' own memory; a slot view is a copy taken at the moment of the call.
 */
#include "fakes/game.h"

#include <atomic>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/server.h"
#include "layout.h"
#include "platform/memory.h"
#include "platform/module.h"
#include "velloc/text.h"

namespace fakes {
namespace {

namespace engine = corvane::offsets::engine;
namespace server = corvane::offsets::server;
namespace client_fields = corvane::offsets::engine::client;
namespace player_fields = corvane::offsets::server::player;

const std::byte* object_at(std::uintptr_t address) { return reinterpret_cast<const std::byte*>(address); }

// The game counts on its own threads.
std::uint64_t load_counter(std::uintptr_t object, common::Field<std::uint64_t> counter) {
  // Reading in place through an atomic_ref keeps a concurrent increment from giving a torn value.
  // Relaxed order is enough for a bare count, but it orders no other memory, so draw no conclusion
  // from it about the fields around it.
  return std::atomic_ref(*reinterpret_cast<std::uint64_t*>(object + counter.offset)).load(std::memory_order_relaxed);
}

GameBuild build_of(const platform::LoadedModule& module) {
  using BuildFn = std::uint32_t (*)();
  // A module without the export counts as the ordinary build, whose offsets offset_in returns
  // unchanged.
  void* const found = platform::find_export(module, "fakes_game_build");
  return found == nullptr ? GameBuild::Ordinary : static_cast<GameBuild>(reinterpret_cast<BuildFn>(found)());
}

common::Expected<Game::Module, std::string> load_module(const std::filesystem::path& path) {
  const auto loaded = platform::load_module(path, 0);
  if (!loaded) {
    return common::Unexpected{fmt::format("cannot load {}: {} (system error {})", path.string(),
                                          platform::error_text(loaded.error()), loaded.error().system_code)};
  }
  return Game::Module{loaded->base, build_of(*loaded)};
}

// A field of a module's image, from its base, in `build`.
template <class T>
common::Field<T> image_field(GameBuild build, common::Field<T> ordinary) {
  // Fields count as Data, which matters in the rebuilt build: one at 0x5000 lies at 0x4FF0 in the
  // moved build but at 0x5040 in the rebuilt one.
  return {offset_in(build, corvane::offsets::OffsetKind::Data, ordinary.offset)};
}

// A function at an offset of the ordinary build, where `build` has it.
template <class Offset>
typename Offset::Type function_at(std::uintptr_t base, GameBuild build, const Offset& declaration) {
  return reinterpret_cast<typename Offset::Type>(base + offset_in(build, Offset::kind, declaration.offset));
}

std::string_view signon_text(std::int32_t signon) {
  static constexpr std::string_view names[] = {"None",        "Challenge", "Connected", "New",  "Prespawn",
                                               "Gettingdata", "Spawn",     "Firstsnap", "Full", "Changelevel"};
  // The range check must come first, since the number is read from the client's memory and indexes
  // the table directly.
  return signon >= 0 && signon <= 9 ? names[signon] : "Unknown";
}

// The bytes up to the first zero, one character each (the game's tags hold
// one byte per character); control bytes show as '.'.
std::string tag_text(const std::array<std::uint8_t, 16>& tag) {
  std::string text;
  for (const std::uint8_t byte : tag) {
    if (byte == 0) break;
    if (velloc::is_control(byte)) {
      text += '.';
    } else {
      velloc::write_utf8(byte, std::back_inserter(text));
    }
  }
  return text;
}

template <std::size_t Size>
std::array<std::uint8_t, Size> tag_bytes(const std::byte* object, common::ByteArrayField<Size> field) {
  // A copy, so that the view keeps its tag when the slot is later freed or taken again.
  std::array<std::uint8_t, Size> tag;
  std::memcpy(tag.data(), field.in(object).data(), Size);
  return tag;
}

}  // namespace

common::Expected<Game, std::string> Game::load(const std::filesystem::path& game_dir) {
  const std::filesystem::path retail_dir = game_dir / "bin" / "x64_retail";
  const auto engine_base = load_module(retail_dir / FAKES_GAME_ENGINE_FILE);
  if (!engine_base) return common::Unexpected{engine_base.error()};
  const auto server_base = load_module(game_dir / FAKES_GAME_SERVER_FILE);
  if (!server_base) return common::Unexpected{server_base.error()};
  const auto client_base = load_module(retail_dir / FAKES_GAME_CLIENT_FILE);
  if (!client_base) return common::Unexpected{client_base.error()};
  const auto matsys_base = load_module(retail_dir / FAKES_GAME_MATSYS_FILE);
  if (!matsys_base) return common::Unexpected{matsys_base.error()};

  // The server reaches the engine's clients through this base, so it must be set before the first
  // client_fully_connected.
  function_at(server_base->base, server_base->build, layout::server::attach_engine)(engine_base->base);
  return Game(*engine_base, *server_base, *client_base, *matsys_base);
}

std::optional<std::size_t> Game::connect_human(std::string_view name, std::int32_t team) const {
  const std::string terminated(name);
  void* client = function_at(engine_, engine_build_, layout::engine::connect_human)(terminated.c_str(), team);
  // Null means the engine had no slot to give, so the server is told nothing.
  if (client == nullptr) return std::nullopt;
  const auto address = reinterpret_cast<std::uintptr_t>(client);
  const auto edict = client_fields::edict.read(object_at(address));
  function_at(server_, server_build_, server::client_fully_connected)(nullptr, edict, true);
  // The distance from slot 0 in strides is the slot's number: a client two strides past the first
  // is in slot 2. The stride must be the build's own, or the division gives a wrong slot.
  return (address - client_address(0)) / client_layout(engine_build_).stride;
}

bool Game::disconnect(std::size_t slot) const {
  if (slot >= slot_count) return false;
  // Both halves are needed: the engine frees its client, the server drops the player. Players are
  // numbered from 1, so slot 0 has player 1.
  function_at(engine_, engine_build_, layout::engine::disconnect_client)(reinterpret_cast<void*>(client_address(slot)));
  function_at(server_, server_build_, layout::server::remove_player)(static_cast<std::int32_t>(slot + 1));
  return true;
}

std::uint64_t Game::run_tick(std::uint8_t flag) const {
  return function_at(server_, server_build_, server::some_run_usercmd_func)(flag);
}

// Does no range check; callers pass 0 or a slot they have compared with slot_count.
std::uintptr_t Game::client_address(std::size_t slot) const {
  return engine_ + offset_in(engine_build_, engine::client_array.kind, engine::client_array.offset) +
         slot * client_layout(engine_build_).stride;
}

std::optional<ClientSlot> Game::slot(std::size_t slot) const {
  if (slot >= slot_count) return std::nullopt;
  const std::uintptr_t client = client_address(slot);
  // Only the name's offset and the stride vary with the build's layout; the other client fields
  // are read at the same offsets in every build.
  const common::TextField<client_fields::name.size> name{client_layout(engine_build_).name_offset};
  ClientSlot view{};
  view.name = name.read(object_at(client));
  view.team = layout::engine::client_team.read(object_at(client));
  view.signon = client_fields::signon.read(object_at(client));
  view.bot = (client_fields::fake_player.read(object_at(client)) & 1u) != 0;
  view.client_tag = tag_bytes(object_at(client), client_fields::clan_tag);

  const auto player = reinterpret_cast<std::uintptr_t>(
      function_at(server_, server_build_, server::player_by_index)(static_cast<std::int32_t>(slot + 1)));
  view.has_player = player != 0;
  if (view.has_player) {
    view.player_tag = tag_bytes(object_at(player), player_fields::clan_tag);
    view.null_commands = load_counter(player, layout::server::player_null_commands);  // a field of the player
  }
  return view;
}

std::string Game::slot_table() const {
  std::string table = fmt::format("{:>5}  {:<20}  {:>4}  {:<11}  {:<3}  {:<16}  {:<16}  {}\n", "slot", "name", "team",
                                  "signon", "bot", "client tag", "player tag", "null cmds");
  for (std::size_t number = 0; number < slot_count; ++number) {
    const ClientSlot client = *slot(number);
    if (client.signon == 0) {
      // Folds a run of free slots into one row: with 4 to 29 free, last climbs from 4 to 29 and
      // the row reads "4-29". Setting number to last lets the loop's own increment go on at slot
      // 30.
      std::size_t last = number;
      while (last + 1 < slot_count && slot(last + 1)->signon == 0) ++last;
      const std::string slots = last == number ? fmt::to_string(number) : fmt::format("{}-{}", number, last);
      table += fmt::format("{:>5}  (free)\n", slots);
      number = last;
      continue;
    }
    table += fmt::format("{:>5}  {:<20}  {:>4}  {:<11}  {:<3}  {:<16}  {:<16}  {}\n", number,
                         velloc::from_utf8_lossy(client.name), client.team, signon_text(client.signon),
                         client.bot ? "yes" : "no", tag_text(client.client_tag),
                         client.has_player ? tag_text(client.player_tag) : "-",
                         client.has_player ? fmt::to_string(client.null_commands) : "-");
  }
  return table;
}

bool Game::open_with_short_jump(std::uintptr_t address) const {
  constexpr std::size_t size = layout::short_jump_opening.size();
  // Refuses a function that does not open with the hot-patch nop, and so also one already changed
  // by an earlier call.
  if (std::memcmp(reinterpret_cast<const void*>(address), layout::hot_patch_nop.data(), size) != 0) return false;
  const auto protection = platform::set_protection(address, size, platform::read_write_execute());
  if (!protection) return false;
  std::memcpy(reinterpret_cast<void*>(address), layout::short_jump_opening.data(), size);
  const bool restored = platform::set_protection(address, size, *protection).has_value();
  // Without the flush a processor might still run the old bytes. It is done even when the
  // protection could not be restored, because the jump is written by then; false can therefore
  // also mean a changed function.
  platform::flush_instruction_cache(address, size);
  return restored;
}

std::uint64_t Game::connect_calls() const {
  return load_counter(engine_, image_field(engine_build_, layout::engine::connect_calls));
}

std::uint64_t Game::usercmd_calls() const {
  return load_counter(server_, image_field(server_build_, layout::server::usercmd_calls));
}

std::uint8_t Game::last_usercmd_flag() const {
  return image_field(server_build_, layout::server::last_usercmd_flag).read(object_at(server_));
}

std::uint64_t Game::stray_null_commands() const {
  return load_counter(server_, image_field(server_build_, layout::server::stray_null_commands));
}

}  // namespace fakes
