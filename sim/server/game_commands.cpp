#include "game_commands.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace sim {
namespace {

template <class Number>
std::optional<Number> parse(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void add_game_commands(Console& console, const Game& game) {
  console.add_host_command("connect", "connect NAME [TEAM]: a human player joins (team 2 when not given)",
                           [&game](const std::vector<std::string>& args) {
                             if (args.empty()) return print("usage: connect NAME [TEAM]\n");
                             const auto team = args.size() > 1 ? parse<std::int32_t>(args[1]) : std::int32_t{2};
                             if (!team) return print(fmt::format("not a team number: {}\n", args[1]));
                             const auto slot = game.connect_human(args[0], *team);
                             print(slot ? fmt::format("{} connected in slot {}\n", args[0], *slot)
                                        : std::string("the server is full\n"));
                           });
  console.add_host_command("disconnect", "disconnect SLOT: frees a client slot",
                           [&game](const std::vector<std::string>& args) {
                             const auto slot = args.empty() ? std::nullopt : parse<std::size_t>(args[0]);
                             if (!slot || !game.disconnect(*slot)) return print("usage: disconnect SLOT (0 to 31)\n");
                             print(fmt::format("slot {} is free\n", *slot));
                           });
  console.add_host_command("tick", "tick [N]: runs N passes of the game loop (1 when not given)",
                           [&game](const std::vector<std::string>& args) {
                             const auto count = args.empty() ? std::uint32_t{1} : parse<std::uint32_t>(args[0]);
                             if (!count) return print("usage: tick [N]\n");
                             for (std::uint32_t i = 0; i < *count; ++i) game.run_tick();
                             print(fmt::format("ran {} tick(s); {} in all\n", *count, game.usercmd_calls()));
                           });
  console.add_host_command("slots", "shows the 32 client slots",
                           [&game](const std::vector<std::string>&) { print(game.slot_table()); });
}

}  // namespace sim
