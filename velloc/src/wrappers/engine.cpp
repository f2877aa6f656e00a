/*
 * Registers a console command: the name and help are turned into engine text, the factory supplies
 * a raw object, and the engine's constructor fills it in.
 */
#include "velloc/wrappers/tessaril.h"

#include "velloc/fatal.h"
#include "velloc/log.h"
#include "velloc/wrappers/convars.h"

namespace velloc {
namespace {

constexpr log::Site log_site{"velloc::wrappers::engine", "src\\wrappers\\engine"};

}  // namespace

RegisterResult EngineFunctions::register_concommand(std::string_view name, CommandCallback callback,
                                                    std::string_view help, std::int32_t flags) const {
  VELLOC_INFO(log_site, "Registering ConCommand {}", name);
  const char* engine_name = engine_text(name);
  const char* engine_help = engine_text(help);

  // A missing factory and a null object are returned to the caller as errors, NoneFunction and
  // NoneResult, while a missing constructor ends in fail().
  const CreateObjectFn create_object = CREATE_OBJECT_FUNC.wait();
  if (create_object == nullptr) return common::Unexpected{RegisterError::NoneFunction};
  void* object = create_object(static_cast<std::int32_t>(ObjectKind::ConCommand));
  if (object == nullptr) return common::Unexpected{RegisterError::NoneResult};
  if (concommand_constructor == nullptr) fail("the engine data holds no concommand_constructor");

  concommand_constructor(object, engine_name, callback, engine_help, flags, nullptr);
  return {};
}

}  // namespace velloc
