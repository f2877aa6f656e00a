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

  // Loads the modules from `game_dir`, laid out as the game lays them out;
  // they stay loaded for the rest of the process.
  static common::Expected<Game, std::string> load(const std::filesystem::path& game_dir);

  std::uintptr_t engine_base() const noexcept { return engine_; }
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

  // Rebuilds the function at `address` to open with a two-byte jump to its
  // own next instruction, as a build of the game made without hot-patch
  // space may: the function runs as before, but its first instructions end
  // too soon for an inline hook. Only before any thread runs the function;
  // false when the system refuses to change its code.
  bool open_with_short_jump(std::uintptr_t address) const;

  std::uint64_t connect_calls() const;        // runs of the engine's connect function
  std::uint64_t usercmd_calls() const;        // runs of the user-command function
  std::uint8_t last_usercmd_flag() const;     // the flag of its latest run
  std::uint64_t stray_null_commands() const;  // null commands for an address that is no player

 private:
  Game(std::uintptr_t engine, std::uintptr_t server, std::uintptr_t client, std::uintptr_t matsys) noexcept
      : engine_(engine), server_(server), client_(client), matsys_(matsys) {}

  std::uintptr_t engine_;
  std::uintptr_t server_;
  std::uintptr_t client_;
  std::uintptr_t matsys_;
};

}  // namespace fakes
