#pragma once

// Whether an offset of the table fits a module: the verdict on one row, from
// facts about the module that the caller gathers (from memory in the
// plugin, from the file in the tools). A build of the game whose code moved
// shows here as a row that no longer fits, before anything is called or
// patched there.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/listed_function.h"
#include "common/memory_access.h"
#include "corvane/offsets/table.h"

namespace corvane::offsets {

struct Refusal {
  enum class Reason : std::uint8_t {
    OutsideImage,
    PastImageEnd,  // starts inside the image, and its bytes run past the end
    NotExecutable,
    NotReadWrite,
    InsideFunction,
    UnusableListing
  };
  Reason reason;
  std::uint64_t image_size = 0;       // OutsideImage, PastImageEnd
  common::ListedFunction function{};  // InsideFunction
};

constexpr bool is_code(OffsetKind kind) noexcept { return kind != OffsetKind::Data; }

// The row's bytes, [offset, offset + size), lie inside an image of
// `image_size` bytes.
constexpr std::optional<Refusal> check_bounds(const OffsetEntry& entry, std::uint64_t image_size) noexcept {
  if (entry.offset >= image_size) return Refusal{Refusal::Reason::OutsideImage, image_size};
  if (entry.size > image_size - entry.offset) return Refusal{Refusal::Reason::PastImageEnd, image_size};
  return std::nullopt;
}

// Code is called or patched only where the system lets it run now; an object
// is read and written only where both are allowed.
constexpr std::optional<Refusal> check_memory(const OffsetEntry& entry, common::MemoryAccess access) noexcept {
  if (is_code(entry.kind)) {
    if (access.executable) return std::nullopt;
    return Refusal{Refusal::Reason::NotExecutable};
  }
  if (access.readable && access.writable) return std::nullopt;
  return Refusal{Refusal::Reason::NotReadWrite};
}

// `covering` is the listed function whose extent holds the offset, if any.
// Code may start a listed function or lie where none is listed (leaf
// functions have no entry, nor has code written at run time); a function
// that begins before the offset and runs past it is the mark of moved code,
// and so is code at the start of a fragment of a function that starts
// elsewhere. An object lies in no function at all.
constexpr std::optional<Refusal> check_boundaries(const OffsetEntry& entry,
                                                  const std::optional<common::ListedFunction>& covering) noexcept {
  if (!covering || entry.offset < covering->begin || entry.offset >= covering->end) return std::nullopt;
  if (is_code(entry.kind) && entry.offset == covering->begin && !covering->fragment_of) return std::nullopt;
  return Refusal{Refusal::Reason::InsideFunction, 0, *covering};
}

// The facts a full check needs, gathered by the caller. A module whose
// listing cannot be used (a damaged exception directory) has no
// usable listing: its code cannot be told from moved code.
template <class Facts>
concept ImageFacts = requires(const Facts& facts, std::uint64_t offset, std::uint64_t size) {
  { facts.image_size() } -> std::convertible_to<std::uint64_t>;
  { facts.access(offset, size) } -> std::convertible_to<common::MemoryAccess>;
  { facts.listing_usable() } -> std::convertible_to<bool>;
  { facts.function_covering(offset) } -> std::convertible_to<std::optional<common::ListedFunction>>;
};

// The first check the row fails, in the order bounds, memory, boundaries:
// nothing is asked of memory outside the image. Without a usable listing a
// function row is refused, never passed unchecked.
template <ImageFacts Facts>
std::optional<Refusal> check_entry(const OffsetEntry& entry, const Facts& facts) {
  if (auto refusal = check_bounds(entry, facts.image_size())) return refusal;
  if (auto refusal = check_memory(entry, facts.access(entry.offset, entry.size))) return refusal;
  if (!facts.listing_usable()) {
    if (is_code(entry.kind)) return Refusal{Refusal::Reason::UnusableListing};
    return std::nullopt;
  }
  return check_boundaries(entry, facts.function_covering(entry.offset));
}

// "0x483a4d..0x483a90", and for a fragment ", a fragment of the function at
// 0x483000" after it.
inline std::string listed_function_text(const common::ListedFunction& function) {
  if (!function.fragment_of) return fmt::format("{:#x}..{:#x}", function.begin, function.end);
  return fmt::format("{:#x}..{:#x}, a fragment of the function at {:#x}", function.begin, function.end,
                     *function.fragment_of);
}

inline std::string reason_text(const Refusal& refusal) {
  switch (refusal.reason) {
    case Refusal::Reason::OutsideImage: return fmt::format("lies outside the image of {:#x} bytes", refusal.image_size);
    case Refusal::Reason::PastImageEnd:
      return fmt::format("runs past the end of the image of {:#x} bytes", refusal.image_size);
    case Refusal::Reason::NotExecutable: return "is not in executable memory";
    case Refusal::Reason::NotReadWrite: return "is not in readable and writable memory";
    case Refusal::Reason::InsideFunction:
      return "is inside the listed function " + listed_function_text(refusal.function);
    case Refusal::Reason::UnusableListing: return "cannot be checked against the listed functions";
  }
  return "?";
}

}  // namespace corvane::offsets
