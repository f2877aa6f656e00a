#pragma once

// A view over one engine client object: reads and writes the game's memory
// at the offsets of the layout it was made with, owns nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/layout.h"
#include "velloc/log.h"

namespace corvane {

inline constexpr velloc::log::Site cbaseclient_site{"corvane::structs::cbaseclient", "src\\structs\\cbaseclient"};

// A client's connection progress, as the engine numbers it.
enum class SignonState : std::int32_t {
  None = 0,
  Challenge = 1,
  Connected = 2,
  New = 3,
  Prespawn = 4,
  Gettingdata = 5,
  Spawn = 6,
  Firstsnap = 7,
  Full = 8,
  Changelevel = 9,
  Unknown = -1,
};

// Values outside 0..9 are Unknown.
inline SignonState signon_from_raw(std::int32_t raw) noexcept {
  if (raw < 0 || raw > 9) return SignonState::Unknown;
  return static_cast<SignonState>(raw);
}
std::string_view signon_name(SignonState state) noexcept;

// A client's name on its way into a log record: the name field's bytes as
// one read found them. It formats as get_name() reads it, except that control
// characters show as escapes, so that a player's name can neither steer the
// operator's terminal nor forge a log line. Allocates nothing.
struct ClientName {
  std::array<char, offsets::engine::client::name.size> bytes;
  std::size_t length;

  std::string_view text() const noexcept { return std::string_view(bytes.data(), length); }
};

// The accessors the game-thread paths use on every slot are inline: out of
// line, each costs the bot command pass a call per slot, and from_addr's
// optional came back through a stalled store.
// The fields lie where the layout resolved for the loaded engine puts them.
class CbaseClient {
 public:
  // Nothing for a null address.
  static std::optional<CbaseClient> from_addr(
      void* address, const offsets::ClientLayout& layout = offsets::known_client_layout) noexcept {
    if (address == nullptr) return std::nullopt;
    return CbaseClient(static_cast<std::byte*>(address), layout);
  }

  void* get_addr() const noexcept { return inner_; }
  std::uint16_t get_edict() const noexcept;
  // The name up to its first zero byte or the end of its field, with U+FFFD
  // for invalid UTF-8.
  std::string get_name() const;
  ClientName log_name() const noexcept;
  SignonState get_signon() const noexcept { return signon_from_raw(layout_.signon.read(inner_)); }
  bool is_bot() const noexcept { return (layout_.fake_player.read(inner_) & 1u) != 0; }
  void set_clan_tag(std::string_view tag) const;
  void log_client_info() const;

 private:
  CbaseClient(std::byte* inner, const offsets::ClientLayout& layout) noexcept : inner_(inner), layout_(layout) {}

  std::byte* inner_;
  offsets::ClientLayout layout_;
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::ClientName> {
  constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
  fmt::format_context::iterator format(const corvane::ClientName& name, fmt::format_context& context) const;
};
