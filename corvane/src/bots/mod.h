#pragma once

// The bot manager's state.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velloc/mutex.h"

namespace corvane {

// The built-in generic bot names, in table order.
inline constexpr std::array<std::string_view, 23> BotNameTable{
    "bot",      "botornot", "perhaps_bot", "sybotn",   "botsimp",          "1-1=-0",
    "thx_kel",  "Varno_:D", "HI_VEXA",     "ctalover", ">.<",              "-.-",
    "HIIIIIII", "okhuh",    "BOT-4409",    "Standby_For_BotDrop",          "ifissmthismodded",
    "whenmp_boxgameplay?",  "lint<3",      "hi_Quorn", "yesdog",           "kelthebot",
    "Ihatewarnings",
};

struct Bots {
  velloc::Mutex<std::string> clang_tag{"BOT"};
  velloc::Mutex<std::vector<std::string>> generic_bot_names{BotNameTable.begin(), BotNameTable.end()};
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::Bots> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::Bots& bots, Context& context) const {
    return fmt::format_to(context.out(), "Bots {{ clang_tag: Mutex {{ data: {:?} }}, generic_bot_names: Mutex {{ data: {} }} }}",
                          bots.clang_tag.unguarded_value(), bots.generic_bot_names.unguarded_value());
  }
};
