#pragma once

// The fake game as the simulated server drives it: the four game modules of
// the game directory, human clients connecting and leaving, the game loop's
// tick, and what the game holds in its 32 client slots.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "fakes/game_builds.h"

namespace fakes {

// One engine client slot and the server's player entity for it.
struct ClientSlot {
  std::string name;  // the bytes up to the first zero, as the engine holds them
  std::int32_t team;
  std::int32_t signon;
  bool bot;
  std::array<std::uint8_t, 16> client_tag;
  bool has_player;
  std::array<std::uint8_t, 16> player_tag;
  std::uint64_t null_commands;  // run for this player since it connected
};

class Game {
 public:
  static constexpr std::size_t slot_count = 32;

  // A loaded module: where its image starts, and the build it names.
  struct Module {
    std::uintptr_t base;
    GameBuild build;
  };

  // Loads the modules from `game_dir`, laid out as the game lays them out;
  // they stay loaded for the rest of the process.
  static common::Expected<Game, std::string> load(const std::filesystem::path& game_dir);

  std::uintptr_t engine_base() const noexcept { return engine_; }
  // The builds the engine and server modules name themselves (a game
  // directory may hold modules of different builds).
  GameBuild engine_build() const noexcept { return engine_build_; }
  GameBuild server_build() const noexcept { return server_build_; }
  std::uintptr_t server_base() const noexcept { return server_; }
  std::uintptr_t client_base() const noexcept { return client_; }
  std::uintptr_t matsys_base() const noexcept { return matsys_; }

  // The game's state changes on one thread, the game thread: connecting,
  // disconnecting and ticking belong there. Reading slots does not change
  // anything.

  // Connects a human player through the engine's connect function and
  // completes its connection; the slot it took, or nothing when all are taken.
  std::optional<std::size_t> connect_human(std::string_view name, std::int32_t team) const;
  // Frees the slot and its player; false for a slot number out of range.
  bool disconnect(std::size_t slot) const;
  // One pass of the game loop: the server's user-command function, called at
  // its address. Returns what that function returned.
  std::uint64_t run_tick(std::uint8_t flag = 0) const;

  // Nothing for a slot number out of range.
  std::optional<ClientSlot> slot(std::size_t slot) const;
  // The 32 slots under a heading line, one line each, except that a run of
  // free slots shares one line.
  std::string slot_table() const;

  // Rebuilds the hook target at `address` to open with a two-byte jump to
  // its own next instruction in place of its hot-patch space, as a build of
  // the game made without hot-patch space may: the function runs as before,
  // but its first instructions end too soon for an inline hook. Only before
  // any thread runs the function; false when the function does not open
  // with hot-patch space or the system refuses to change its code.
  bool open_with_short_jump(std::uintptr_t address) const;

  std::uint64_t connect_calls() const;        // runs of the engine's connect function
  std::uint64_t usercmd_calls() const;        // runs of the user-command function
  std::uint8_t last_usercmd_flag() const;     // the flag of its latest run
  std::uint64_t stray_null_commands() const;  // null commands for an address that is no player

 private:
  Game(Module engine, Module server, Module client, Module matsys) noexcept
      : engine_(engine.base),
        server_(server.base),
        client_(client.base),
        matsys_(matsys.base),
        engine_build_(engine.build),
        server_build_(server.build) {}

  std::uintptr_t client_address(std::size_t slot) const;

  std::uintptr_t engine_;
  std::uintptr_t server_;
  std::uintptr_t client_;
  std::uintptr_t matsys_;
  GameBuild engine_build_;
  GameBuild server_build_;
};

}  // namespace fakes
