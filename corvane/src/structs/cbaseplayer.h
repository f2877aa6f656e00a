#pragma once

// A view over one player entity of the server: reads and writes the game's
// memory at fixed offsets, owns nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

class CbasePlayer {
 public:
  // Nothing for a null address.
  static std::optional<CbasePlayer> from_addr(void* address) noexcept;

  void* get_addr() const noexcept { return inner_; }
  std::uint32_t get_index() const noexcept;
  std::int32_t get_team() const noexcept;
  void set_clan_tag(std::string_view tag) const;

 private:
  explicit CbasePlayer(std::byte* inner) noexcept : inner_(inner) {}

  std::byte* inner_;
};

}  // namespace corvane
