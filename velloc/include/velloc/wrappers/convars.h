#pragma once

// Console variables: engine objects made from host storage, registered
// through the engine's own function, read straight out of the object.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/field.h"
#include "platform/abi.h"
#include "velloc/fatal.h"
#include "velloc/register_error.h"
#include "velloc/wrappers/tessaril.h"

namespace velloc {

// The fields of the engine's ConVar object this framework touches; the
// object's size and the rest of its layout are the engine's.
namespace convar_layout {
inline constexpr common::Field<const void*> vtable{0x00};
inline constexpr common::Field<std::int32_t> flags{0x28};
inline constexpr common::Field<const void*> vtable_2{0x30};
inline constexpr common::Field<const char*> value_text{0x48};
inline constexpr common::Field<std::int32_t> value_int{0x5C};
// Where the engine's own part starts, which convar_malloc prepares; how far
// it reaches is the engine's.
inline constexpr std::size_t engine_area = 0x70;
}  // namespace convar_layout

// A variable whose value is not to be read as text.
inline constexpr std::int32_t convar_flag_not_readable = 0x1000;

// Everything the engine needs to register a variable; consumed by
// registration. Built from the first four fields: no bounds, no callback.
struct ConVarRegistration {
  std::string name;  // must not be empty
  std::string default_value;
  std::int32_t flags = 0;
  std::string_view help_string;  // must live as long as the process
  bool use_min = false;
  float min_value = 0.0f;
  bool use_max = false;
  float max_value = 0.0f;
  ChangeCallback change_callback = nullptr;  // none when null
};

// A non-owning handle to one engine ConVar object.
class ConVarHandle {
 public:
  explicit ConVarHandle(void* object) noexcept : object_(static_cast<std::byte*>(object)) {}

  // New storage from the host with the engine's tables stamped in, not yet
  // registered; nothing when the host or the engine cannot provide one.
  // Waits until PLUGIN_INIT has stored the host's create_object.
  static std::optional<ConVarHandle> create();

  // Hands the variable to the engine, using the stored ENGINE_FUNCTIONS.
  RegisterResult register_with_engine(ConVarRegistration registration) const;

  // Inline: the user-command hook reads it on every call.
  std::int32_t get_int() const noexcept { return convar_layout::value_int.read(object_); }
  // The current value as text; nothing when the object holds none or is
  // flagged not to be read as text. Invalid UTF-8 becomes U+FFFD.
  std::optional<std::string> get_string() const;

  void* object() const noexcept { return object_; }

 private:
  std::byte* object_;
};

// What the engine passes to a variable's change callback: the variable and
// its previous value, as text (the engine's bytes) and as a number.
struct ConVarChange {
  ConVarHandle convar;
  const char* old_value;
  float old_float;
};

// The engine-facing change callback for a variable whose body takes the
// change. A fatal failure in the body ends the call; nothing unwinds into
// the engine.
template <void (*body)(const ConVarChange&)>
void PLATFORM_MSABI change_callback(void* convar, const char* old_value, float old_float) noexcept {
  contain([&] { body(ConVarChange{ConVarHandle(convar), old_value, old_float}); });
}

// The engine's copies of texts: NUL-terminated, with every NUL of `text`
// removed, in storage that is never released.
const char* engine_text(std::string_view text);
// As engine_text, except that an empty help text is a static empty text and
// one that already ends in NUL is passed as its own storage.
const char* engine_help_text(std::string_view help);

}  // namespace velloc
