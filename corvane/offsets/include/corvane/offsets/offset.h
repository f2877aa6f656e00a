#pragma once

// One offset inside a game module, declared once: the module, the name the
// plugin's texts give it, the offset from the module's base, and, from its
// type, what lies there and how many bytes the plugin touches there. A row
// of the offset table is made from the declaration, and the plugin reaches
// the offset through it, typed.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace corvane::offsets {

// The game's modules; what each is and where it lies is in modules.h.
enum class GameModule : std::uint8_t { Engine, Server, Client, Matsys };

enum class OffsetKind : std::uint8_t {
  Function,    // a game function the plugin calls
  HookTarget,  // a game function the plugin patches
  Data,        // a game object the plugin reads, writes or passes on
};

// A row of the offset table: what the checks of a module and the tools read.
struct OffsetEntry {
  GameModule module;
  std::string_view name;
  OffsetKind kind;
  std::uintptr_t offset;
  std::size_t size;  // bytes from the offset that the plugin touches
  // For an array of objects whose size the module's layout gives (its
  // stride): how many there are. Its size then follows the stride resolved;
  // `size` holds the known build's.
  std::size_t slots = 0;
};

// A call reaches the function's first instruction; a hook writes a five-byte
// jump over the function's first bytes. Of an object whose address the plugin
// only passes on, nothing but its start is known.
inline constexpr std::size_t called_function_size = 1;
inline constexpr std::size_t hook_patch_size = 5;
inline constexpr std::size_t passed_object_size = 1;

// `Pointer` is what base + offset is to the plugin: a function pointer with
// the signature it is called with, or a pointer to the object.
template <OffsetKind Kind, class Pointer, std::size_t Size, std::size_t Slots = 0>
  requires std::is_pointer_v<Pointer>
struct GameOffset {
  using Type = Pointer;
  static constexpr OffsetKind kind = Kind;
  static constexpr std::size_t size = Size;
  static constexpr std::size_t slots = Slots;

  GameModule module;
  std::string_view name;
  std::uintptr_t offset;

  constexpr OffsetEntry row() const noexcept { return {module, name, kind, offset, size, slots}; }
};

template <class Fn>
concept FunctionPointer = std::is_pointer_v<Fn> && std::is_function_v<std::remove_pointer_t<Fn>>;

// A game function the plugin calls, with the signature it calls it with.
template <FunctionPointer Fn>
using GameFunction = GameOffset<OffsetKind::Function, Fn, called_function_size>;

// A game function the plugin hooks; its replacement has the same signature.
template <FunctionPointer Fn>
using HookTarget = GameOffset<OffsetKind::HookTarget, Fn, hook_patch_size>;

// A game object the plugin reads or writes as a whole `T`.
template <class T>
using GameObject = GameOffset<OffsetKind::Data, T*, sizeof(T)>;

// A game object the plugin only passes on: `T` is declared, never defined.
template <class T>
using PassedObject = GameOffset<OffsetKind::Data, T*, passed_object_size>;

// `Count` game objects one after the other, `KnownStride` bytes apart in the
// known build; another build's stride comes with its layout. `Slot` is
// declared, never defined: the views read it through the layout.
template <class Slot, std::size_t Count, std::size_t KnownStride>
using GameSlots = GameOffset<OffsetKind::Data, Slot*, Count * KnownStride, Count>;

constexpr std::string_view kind_name(OffsetKind kind) noexcept {
  switch (kind) {
    case OffsetKind::Function: return "function";
    case OffsetKind::HookTarget: return "hook target";
    case OffsetKind::Data: return "data";
  }
  return "?";
}

}  // namespace corvane::offsets
