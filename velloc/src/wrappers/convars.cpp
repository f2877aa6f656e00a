/*
 * Creates ConVar objects through the engine's factory, registers them and reads their text back.
 * EngineFunctions::register_convar() runs create() and then register_object();
 * register_with_engine() takes the same last step for an object that already exists. The engine
 * receives bare char pointers without lengths, so names, defaults and help first pass through the
 * text functions at the end.
 */
#include "velloc/wrappers/convars.h"

#include <utility>

#include "velloc/fatal.h"
#include "velloc/keep_for_process.h"
#include "velloc/log.h"
#include "velloc/text.h"

namespace velloc {
namespace {

constexpr log::Site log_site{"velloc::wrappers::convars", "src\\wrappers\\convars"};

RegisterResult register_object(const EngineFunctions& engine, void* object, ConVarRegistration registration) {
  VELLOC_INFO(log_site, "Registering ConVar {}", registration.name);
  // Checked before engine_text() runs, so an empty name leaves no text kept.
  if (registration.name.empty()) fail("assertion failed: !register_info.name.is_empty()");

  const char* name = engine_text(registration.name);
  const char* default_value = engine_text(registration.default_value);
  const char* help = engine_help_text(registration.help_string);
  if (engine.convar_register == nullptr) return common::Unexpected{RegisterError::NoneFunction};

  engine.convar_register(object, name, default_value, registration.flags, help, registration.use_min,
                         registration.min_value, registration.use_max, registration.max_value,
                         registration.change_callback);
  return {};
}

}  // namespace

std::optional<ConVarHandle> ConVarHandle::create() {
  const CreateObjectFn create_object = CREATE_OBJECT_FUNC.wait();
  if (create_object == nullptr) return std::nullopt;
  const EngineFunctions* engine = ENGINE_FUNCTIONS.test();
  // A null convar_malloc would be called on the new object: refuse before
  // taking storage.
  if (engine == nullptr || engine->convar_malloc == nullptr) return std::nullopt;

  auto* object = static_cast<std::byte*>(create_object(static_cast<std::int32_t>(ObjectKind::ConVar)));
  if (object == nullptr) return std::nullopt;
  convar_layout::vtable.write(object, engine->convar_vtable);
  convar_layout::vtable_2.write(object, engine->convar_vtable_2);
  engine->convar_malloc(object + convar_layout::engine_area, 0, 0);
  return ConVarHandle(object);
}

RegisterResult ConVarHandle::register_with_engine(ConVarRegistration registration) const {
  const EngineFunctions* engine = ENGINE_FUNCTIONS.test();
  if (engine == nullptr) return common::Unexpected{RegisterError::NoneFunction};
  return register_object(*engine, object_, std::move(registration));
}

// Gives nothing when the text pointer is null or the flags mark the value as not readable. Invalid
// UTF-8 is replaced, not refused.
std::optional<std::string> ConVarHandle::get_string() const {
  const char* text = convar_layout::value_text.read(object_);
  if (text == nullptr) return std::nullopt;
  if ((convar_layout::flags.read(object_) & convar_flag_not_readable) != 0) {
    return std::nullopt;
  }
  return from_utf8_lossy(text);
}

RegisterResult EngineFunctions::register_convar(std::string_view name, std::string_view default_value,
                                                std::int32_t flags, std::string_view help_string) const {
  const std::optional<ConVarHandle> handle = ConVarHandle::create();
  // create() gives nothing for a missing factory and for a null object alike, so both come back as
  // NoneResult.
  if (!handle) return common::Unexpected{RegisterError::NoneResult};
  return register_object(*this, handle->object(),
                         {.name = std::string(name),
                          .default_value = std::string(default_value),
                          .flags = flags,
                          .help_string = help_string});
}

// Drops NULs because a C string ends at the first one: "a\0b" is kept as "ab", where the engine
// would read only "a". The local string dies on return, so the pointer has to come from
// keep_for_process().
const char* engine_text(std::string_view text) {
  std::string without_nuls;
  without_nuls.reserve(text.size());
  for (const char c : text) {
    if (c != '\0') without_nuls.push_back(c);
  }
  return keep_for_process(without_nuls);
}

const char* engine_help_text(std::string_view help) {
  if (help.empty()) return "";
  // Text that brings its own NUL is passed on without a copy, so its storage must outlive the
  // engine's use of it.
  if (help.back() == '\0') return help.data();
  return engine_text(help);
}

}  // namespace velloc
