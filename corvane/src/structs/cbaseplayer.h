#pragma once

// A view over one player entity of the server: reads and writes the game's
// memory where the layout resolved for the loaded server puts the fields,
// owns nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane/offsets/layout.h"

namespace corvane {

class CbasePlayer {
 public:
  // Nothing for a null address.
  static std::optional<CbasePlayer> from_addr(
      void* address, const offsets::PlayerLayout& layout = offsets::known_player_layout) noexcept;

  void* get_addr() const noexcept { return inner_; }
  std::uint32_t get_index() const noexcept;
  std::int32_t get_team() const noexcept;
  void set_clan_tag(std::string_view tag) const;

 private:
  CbasePlayer(std::byte* inner, const offsets::PlayerLayout& layout) noexcept : inner_(inner), layout_(layout) {}

  std::byte* inner_;
  offsets::PlayerLayout layout_;
};

}  // namespace corvane
