#pragma once

// The engine's console as the host lends it to the plugin: the engine-data
// record, the host's create_object for ConCommand and ConVar storage, and a
// table of everything registered, run one line at a time. The functions the
// plugin receives are plain pointers, so the console is one per process.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/field.h"
#include "velloc/wrappers/convars.h"
#include "velloc/wrappers/tessaril.h"

namespace fakes {

// What convar_malloc prepares in the area at 0x70 of a ConVar object.
struct ConVarArea {
  std::uint32_t prepared;  // convar_area_prepared once convar_malloc ran
  std::int32_t first;
  std::int32_t second;
  std::uint32_t unused_0x0c;
};
inline constexpr std::uint32_t convar_area_prepared = 0xC0AA'11EDu;

// This engine's ConVar object. The plugin reads flags, the value text and
// the integer value at their fixed offsets; the rest is this engine's own.
struct ConVarObject {
  const void* vtable;                      // 0x00, stamped by the plugin
  const char* name;                        // 0x08
  const char* help;                        // 0x10
  velloc::ChangeCallback change_callback;  // 0x18
  const char* default_value;               // 0x20
  std::int32_t flags;                      // 0x28
  std::int32_t registered;                 // 0x2C, non-zero once in the console table
  const void* vtable_2;                    // 0x30, stamped by the plugin
  float min_value;                         // 0x38
  float max_value;                         // 0x3C
  bool use_min;                            // 0x40
  bool use_max;                            // 0x41
  std::byte unused_0x42[6];
  const char* value_text;  // 0x48
  float value_float;       // 0x50
  std::byte unused_0x54[8];
  std::int32_t value_int;  // 0x5C
  std::byte unused_0x60[16];
  ConVarArea engine_area;  // 0x70, prepared by convar_malloc
};
// The fields the plugin touches, where and as what the framework expects them.
template <class Member, class T>
constexpr bool lies_at(std::size_t offset, common::Field<T> field) {
  return offset == field.offset && std::is_same_v<Member, T>;
}
static_assert(lies_at<decltype(ConVarObject::vtable)>(offsetof(ConVarObject, vtable), velloc::convar_layout::vtable));
static_assert(lies_at<decltype(ConVarObject::flags)>(offsetof(ConVarObject, flags), velloc::convar_layout::flags));
static_assert(lies_at<decltype(ConVarObject::vtable_2)>(offsetof(ConVarObject, vtable_2),
                                                        velloc::convar_layout::vtable_2));
static_assert(lies_at<decltype(ConVarObject::value_text)>(offsetof(ConVarObject, value_text),
                                                          velloc::convar_layout::value_text));
static_assert(lies_at<decltype(ConVarObject::value_int)>(offsetof(ConVarObject, value_int),
                                                         velloc::convar_layout::value_int));
static_assert(offsetof(ConVarObject, engine_area) == velloc::convar_layout::engine_area);
static_assert(sizeof(ConVarObject) == 0x80);

// This engine's ConCommand object, filled by concommand_constructor.
struct ConCommandObject {
  const char* name;
  const char* help;
  velloc::CommandCallback callback;
  std::int32_t flags;
  std::int32_t constructed;  // non-zero once concommand_constructor ran
  void* reserved;            // the constructor's sixth argument
};

class Console {
 public:
  using Output = std::function<void(std::string_view line)>;
  using HostCommand = std::function<void(const std::vector<std::string>& args)>;

  static Console& instance();

  // The engine-data record to pass with the engine module's notification.
  const velloc::EngineFunctions& engine_functions() const noexcept;
  // The host's create_object, for the HostFunctionTable.
  static velloc::CreateObjectFn create_object() noexcept;

  // Where the console writes its lines; stdout until set.
  void set_output(Output output);
  // Writes one line of the console's output.
  void write(std::string_view line) const;
  // A command run by the host itself; it receives the words after its name.
  void add_host_command(std::string name, std::string help, HostCommand command);

  // Runs one console line: a command, a variable's name alone (prints it) or
  // with a value (sets it), or `help [NAME]`.
  void execute(std::string_view line);
  // Whether the line runs a command or names a variable that a plugin
  // registered, rather than one of the host's commands.
  bool runs_registration(std::string_view line) const;

  // What the engine holds under `name`; null when nothing of that kind.
  const ConVarObject* find_convar(std::string_view name) const;
  const ConCommandObject* find_concommand(std::string_view name) const;
  // The help text of any registered name; nothing for an unknown name.
  std::optional<std::string> help_text(std::string_view name) const;

 private:
  Console();
  struct State;
  State* state_;
};

}  // namespace fakes
