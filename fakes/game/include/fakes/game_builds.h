#pragma once

// The builds of the fake game and what each changes, stated once for the
// modules that are built so, the library that drives them, the scenarios
// that expect their refusals and the tools' tests. Every offset of a build
// is derived from the plugin's offset table.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane/offsets/engine.h"
#include "corvane/offsets/offset.h"
#include "corvane/offsets/server.h"
#include "corvane/offsets/table.h"

namespace fakes {

// A module names the build it is made for through its export
// `fakes_game_build`, which returns the build's number.
enum class GameBuild : std::uint32_t {
  Ordinary,               // the build the plugin's offsets were written for
  UsercmdInsideFunction,  // server.dll lists a function around SomeRunUsercmdFunc
  SmallEngineImage,       // engine.dll's image ends inside the last client slot
  DataInsideFunction,     // engine.dll lists a function around the server object
  Moved,                  // every function and object of both modules lower by moved_shift, the code the same
  LayoutChanged,          // the engine's client objects laid out anew: layout_changed_clients
  Ambiguous,              // the moved build with SomeRunUsercmdFunc's code in server.dll twice: ambiguous_copy_offset
  Rebuilt,                // both modules relinked: the code moved, the objects rebuilt_object_shift higher
};

// A function that a mismatched build lists around one of the game's offsets:
// it begins a few bytes before the offset and runs well past it, the mark of
// a build whose code moved. [begin, end), offsets from the module's base.
struct ListedAround {
  std::uint64_t begin;
  std::uint64_t end;
};

inline constexpr std::uint64_t listed_lead = 0x3;   // bytes of the function before the offset
inline constexpr std::uint64_t listed_tail = 0x40;  // bytes of the function from the offset on

constexpr ListedAround listed_around(std::uint64_t offset) noexcept {
  return {offset - listed_lead, offset + listed_tail};
}

// Less than the length of every function listed at a row, so that the
// moved build's old offsets lie inside its listed functions, where the
// build guard refuses them.
inline constexpr std::uintptr_t moved_shift = 0x10;

// The rebuilt build relinks both modules: their code moved_shift lower, as
// the moved build's, and their objects rebuilt_object_shift higher, so that
// each RIP-relative operand and each call of the module's other code in the
// game's functions changes, and each old offset of a listed function still
// lies inside it.
inline constexpr std::uintptr_t rebuilt_object_shift = 0x40;

// Where an offset of the ordinary build lies in `build`: a row's, or one of
// the fake game's own functions and objects, of `kind`.
constexpr std::uintptr_t offset_in(GameBuild build, corvane::offsets::OffsetKind kind,
                                   std::uintptr_t ordinary_offset) noexcept {
  switch (build) {
    case GameBuild::Moved:
    case GameBuild::Ambiguous: return ordinary_offset - moved_shift;
    case GameBuild::Rebuilt:
      return kind == corvane::offsets::OffsetKind::Data ? ordinary_offset + rebuilt_object_shift
                                                        : ordinary_offset - moved_shift;
    case GameBuild::Ordinary:
    case GameBuild::UsercmdInsideFunction:
    case GameBuild::SmallEngineImage:
    case GameBuild::DataInsideFunction:
    case GameBuild::LayoutChanged: break;
  }
  return ordinary_offset;
}

// The ambiguous build's second copy of SomeRunUsercmdFunc, byte for byte,
// past the function in server.dll's code and clear of every other.
inline constexpr std::uintptr_t ambiguous_copy_offset =
    offset_in(GameBuild::Ambiguous, corvane::offsets::server::some_run_usercmd_func.kind,
              corvane::offsets::server::some_run_usercmd_func.offset) +
    0x1000;

// The offset of the row `name` of `module` in `build`; nothing for a name
// the offset table does not hold for that module.
constexpr std::optional<std::uintptr_t> row_offset(GameBuild build, corvane::offsets::GameModule module,
                                                   std::string_view name) noexcept {
  for (const corvane::offsets::OffsetEntry& row : corvane::offsets::offset_table) {
    if (row.module == module && row.name == name) return offset_in(build, row.kind, row.offset);
  }
  return std::nullopt;
}

// The engine's client objects as a build lays them out: the bytes from one
// slot to the next, and where a client's name lies in its object.
struct ClientLayout {
  std::uintptr_t stride;
  std::size_t name_offset;
};

inline constexpr ClientLayout layout_changed_clients{0x2D8F0, 0x1A0};

constexpr ClientLayout client_layout(GameBuild build) noexcept {
  if (build == GameBuild::LayoutChanged) return layout_changed_clients;
  return {corvane::offsets::engine::client_stride, corvane::offsets::engine::client::name.offset};
}

}  // namespace fakes
