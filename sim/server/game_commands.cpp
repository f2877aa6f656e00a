/*
 * Registers the host-side console commands that drive the fake game by hand. Each handler parses
 * its words, calls straight into Game on whichever thread the console runs it, and answers through
 * the shared print helper. The handlers keep references to the console and the game, so both must
 * outlive the registered commands.
 */
#include "game_commands.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace sim {
namespace {

// Gives a number only when the whole text is one: from_chars must succeed and stop exactly at the
// end. "12" gives 12, while "12x", an empty text, a value too large for Number, or "-1" for an
// unsigned Number give nothing.
template <class Number>
std::optional<Number> parse(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

void add_game_commands(Console& console, const Game& game) {
  // Copied into each handler; it returns void, so a handler can print a usage line and leave in
  // one return statement.
  const auto print = [&console](std::string_view line) { console.write(line); };
  console.add_host_command("connect", "connect NAME [TEAM]: a human player joins (team 2 when not given)",
                           [&game, print](const std::vector<std::string>& args) {
                             if (args.empty()) return print("usage: connect NAME [TEAM]");
                             const auto team = args.size() > 1 ? parse<std::int32_t>(args[1]) : std::int32_t{2};
                             if (!team) return print(fmt::format("not a team number: {}", args[1]));
                             const auto slot = game.connect_human(args[0], *team);
                             print(slot ? fmt::format("{} connected in slot {}", args[0], *slot)
                                        : std::string("the server is full"));
                           });
  console.add_host_command("disconnect", "disconnect SLOT: frees a client slot",
                           [&game, print](const std::vector<std::string>& args) {
                             const auto slot = args.empty() ? std::nullopt : parse<std::size_t>(args[0]);
                             // The empty check comes first, so a missing or malformed slot never
                             // reaches disconnect. A number that disconnect refuses gets the same
                             // usage line.
                             if (!slot || !game.disconnect(*slot)) return print("usage: disconnect SLOT (0 to 31)");
                             print(fmt::format("slot {} is free", *slot));
                           });
  console.add_host_command("tick", "tick [N]: runs N passes of the game loop (1 when not given)",
                           [&game, print](const std::vector<std::string>& args) {
                             const auto count = args.empty() ? std::uint32_t{1} : parse<std::uint32_t>(args[0]);
                             if (!count) return print("usage: tick [N]");
                             for (std::uint32_t i = 0; i < *count; ++i) game.run_tick();
                             print(fmt::format("ran {} tick(s); {} in all", *count, game.usercmd_calls()));
                           });
  console.add_host_command("slots", "shows the 32 client slots",
                           [&game, print](const std::vector<std::string>&) {
                             std::string table = game.slot_table();
                             if (table.ends_with('\n')) table.pop_back();
                             print(table);
                           });
}

}  // namespace sim
