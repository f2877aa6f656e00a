#pragma once

// A view over one engine client object: reads and writes the game's memory
// at fixed offsets, owns nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velloc/log.h"

namespace corvane {

inline constexpr velloc::log::Site cbaseclient_site{"corvane::structs::cbaseclient", "corvane::structs::cbaseclient",
                                                    "src\\structs\\cbaseclient"};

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
SignonState signon_from_raw(std::int32_t raw) noexcept;
std::string_view signon_name(SignonState state) noexcept;

class CbaseClient {
 public:
  // Nothing for a null address.
  static std::optional<CbaseClient> from_addr(void* address) noexcept;

  void* get_addr() const noexcept { return inner_; }
  std::uint16_t get_edict() const noexcept;
  // The name up to its first zero byte, with U+FFFD for invalid UTF-8.
  std::string get_name() const;
  SignonState get_signon() const noexcept;
  bool is_bot() const noexcept;
  void set_clan_tag(std::string_view tag) const;
  void log_client_info() const;

 private:
  explicit CbaseClient(std::byte* inner) noexcept : inner_(inner) {}

  std::byte* inner_;
};

}  // namespace corvane
