/*
 * Reads and writes one engine client object through its layout's fields and puts the results into
 * log records. A name leaves in two forms: get_name() builds a repaired string for comparisons,
 * while log_name() copies the raw bytes and leaves repair and escaping to the formatter at the
 * end. No method checks inner_ again, since from_addr() turns null away.
 */
#include "structs/cbaseclient.h"

#include <algorithm>

#include "structs/clan_tag.h"
#include "velloc/text.h"

namespace corvane {

static_assert(decltype(offsets::ClientLayout::clan_tag)::size <= structs::max_clan_tag_size);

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
    // Without a default label, compilers can warn about an enumerator that has no case here.
    case SignonState::Unknown: break;
  }
  return "Unknown";
}

std::uint16_t CbaseClient::get_edict() const noexcept { return layout_.edict.read(inner_); }

std::string CbaseClient::get_name() const { return velloc::from_utf8_lossy(layout_.name.read(inner_)); }

ClientName CbaseClient::log_name() const noexcept {
  const std::string_view name = layout_.name.read(inner_);
  ClientName copy{.bytes = {}, .length = name.size()};
  // Fits as long as the field's read yields no more than bytes.size() characters; the bytes after
  // the name stay zero.
  std::copy(name.begin(), name.end(), copy.bytes.begin());
  return copy;
}

void CbaseClient::set_clan_tag(std::string_view tag) const {
  structs::write_clan_tag(layout_.clan_tag.in(inner_), tag);
}

void CbaseClient::log_client_info() const {
  // One read serves both name lines, so they agree even if the game renames the client in between.
  const ClientName name = log_name();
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
  return velloc::write_log_text(name.text(), context.out());
}
