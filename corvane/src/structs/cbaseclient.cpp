#include "structs/cbaseclient.h"

#include <array>
#include <cstring>
#include <span>

#include "corvane/offsets/engine.h"
#include "structs/field.h"
#include "velloc/text.h"

namespace corvane {

namespace fields = offsets::engine::client;
static_assert(fields::clan_tag_size <= structs::max_clan_tag_size);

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

std::uint16_t CbaseClient::get_edict() const noexcept {
  return structs::read_field<std::uint16_t>(inner_, fields::edict);
}

std::string CbaseClient::get_name() const { return velloc::from_utf8_lossy(log_name().bytes); }

ClientName CbaseClient::log_name() const noexcept {
  const char* name = reinterpret_cast<const char*>(inner_ + fields::name);
  return ClientName{std::string_view(name, std::strlen(name))};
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

fmt::format_context::iterator fmt::formatter<corvane::ClientName>::format(const corvane::ClientName& name,
                                                                          fmt::format_context& context) const {
  std::array<char32_t, 128> scalars;
  const std::size_t count = velloc::decode_utf8_lossy(name.bytes, scalars);
  // A full buffer may have left scalars out.
  if (count == scalars.size()) return fmt::format_to(context.out(), "{}", velloc::from_utf8_lossy(name.bytes));
  auto out = context.out();
  for (const char32_t c : std::span(scalars).first(count)) {
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (c >> 12));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (c >> 18));
      *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}
