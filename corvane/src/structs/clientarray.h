#pragma once

// A view over the engine's 32 client slots, with the traversal cursor the
// entry-point table keeps between uses.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/layout.h"
#include "structs/cbaseclient.h"
#include "velloc/log.h"

namespace corvane {

inline constexpr velloc::log::Site clientarray_site{"corvane::structs::clientarray", "src\\structs\\clientarray"};

class ClientArray {
 public:
  static constexpr std::size_t slot_count = 32;

  // The table's empty state, before the engine module is known: a null
  // address, which nothing traverses.
  constexpr ClientArray() noexcept = default;

  // Over slot 0 at `address`, cursor at 0, the slots laid out as `layout`
  // says; a null address is a fatal failure.
  static ClientArray from_addr(void* address, const offsets::ClientLayout& layout = offsets::known_client_layout);

  void* get_addr() const noexcept { return inner_; }
  std::size_t cursor() const noexcept { return index_; }
  const offsets::ClientLayout& layout() const noexcept { return layout_; }

  // The slot at the cursor, advancing it; after slot 31 the end, which puts
  // the cursor back at 0. Inline: out of line, its optional came back to the
  // bot command pass through a stalled store, once per slot.
  std::optional<CbaseClient> next() noexcept {
    if (index_ >= slot_count || inner_ == nullptr) {
      index_ = 0;
      return std::nullopt;
    }
    std::byte* slot = inner_ + index_ * layout_.stride;
    ++index_;
    return CbaseClient::from_addr(slot, layout_);
  }
  void reset() noexcept { index_ = 0; }

  // Every walk starts at slot 0, whatever cursor an earlier walk left (one
  // cut short by a fatal failure, say), and leaves the cursor at 0.

  // Runs `visit(slot_number, client)` for the 32 slots in order.
  template <class Visit>
  void for_each(Visit&& visit) {
    reset();
    for (std::size_t slot = 0; std::optional<CbaseClient> client = next(); ++slot) visit(slot, *client);
  }

  // The first slot, in slot order, whose client satisfies `matches`.
  template <class Predicate>
  std::optional<CbaseClient> find(Predicate&& matches) {
    reset();
    while (std::optional<CbaseClient> client = next()) {
      if (matches(*client)) {
        reset();
        return client;
      }
    }
    return std::nullopt;
  }

  // Seven lines for each of the 32 slots, occupied or not.
  void log_all_clients();

 private:
  ClientArray(std::byte* inner, const offsets::ClientLayout& layout) noexcept : inner_(inner), layout_(layout) {}

  std::byte* inner_ = nullptr;
  std::size_t index_ = 0;
  offsets::ClientLayout layout_ = offsets::known_client_layout;
};

}  // namespace corvane

template <>
struct fmt::formatter<corvane::ClientArray> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvane::ClientArray& array, Context& context) const {
    return fmt::format_to(context.out(), "ClientArray {{ inner: {:#x}, index: {} }}",
                          reinterpret_cast<std::uintptr_t>(array.get_addr()), array.cursor());
  }
};
