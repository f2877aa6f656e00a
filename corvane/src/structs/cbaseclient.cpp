#include "structs/cbaseclient.h"

#include <cstring>

#include "offsets/engine.h"
#include "structs/field.h"
#include "velloc/text.h"

namespace corvane {

namespace fields = offsets::engine::client;
static_assert(fields::clan_tag_size <= structs::max_clan_tag_size);

SignonState signon_from_raw(std::int32_t raw) noexcept {
  if (raw < 0 || raw > 9) return SignonState::Unknown;
  return static_cast<SignonState>(raw);
}

std::string_view signon_name(SignonState state) noexcept {
  switch (state) {
    case SignonState::None: return "None";
    case SignonState::Challenge: return "Challenge";
    case SignonState::Connected: return "Connected";
    case SignonState::New: return "New";
    case SignonState::Prespawn: return "Prespawn";
    case SignonState::Gettingdata: return "Gettingdata";
    case SignonState::Spawn: return "Spawn";
    case SignonState::Firstsnap: return "Firstsnap";
    case SignonState::Full: return "Full";
    case SignonState::Changelevel: return "Changelevel";
    case SignonState::Unknown: break;
  }
  return "Unknown";
}

std::optional<CbaseClient> CbaseClient::from_addr(void* address) noexcept {
  if (address == nullptr) return std::nullopt;
  return CbaseClient(static_cast<std::byte*>(address));
}

std::uint16_t CbaseClient::get_edict() const noexcept {
  return structs::read_field<std::uint16_t>(inner_, fields::edict);
}

std::string CbaseClient::get_name() const {
  const char* name = reinterpret_cast<const char*>(inner_ + fields::name);
  return velloc::from_utf8_lossy(std::string_view(name, std::strlen(name)));
}

SignonState CbaseClient::get_signon() const noexcept {
  return signon_from_raw(structs::read_field<std::int32_t>(inner_, fields::signon));
}

bool CbaseClient::is_bot() const noexcept {
  return (structs::read_field<std::uint8_t>(inner_, fields::fake_player) & 1u) != 0;
}

void CbaseClient::set_clan_tag(std::string_view tag) const {
  structs::write_clan_tag(inner_ + fields::clan_tag, fields::clan_tag_size, tag);
}

void CbaseClient::log_client_info() const {
  const std::string name = get_name();
  VELLOC_INFO(cbaseclient_site, "info about client {}", name);
  VELLOC_INFO(cbaseclient_site, "addr {}", reinterpret_cast<std::uintptr_t>(inner_));
  VELLOC_INFO(cbaseclient_site, "edict : {}", get_edict());
  VELLOC_INFO(cbaseclient_site, "name : {}", name);
  VELLOC_INFO(cbaseclient_site, "signon : {}", signon_name(get_signon()));
  VELLOC_INFO(cbaseclient_site, "bot : {}", is_bot());
}

}  // namespace corvane
