// The framework's registrations, run in this process against the console,
// as the engine receives them. Each case fills the process's slots itself;
// ctest runs every case in a process of its own.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/console.h"
#include "velloc/testing/captured_log.h"
#include "velloc/wrappers/concommands.h"
#include "velloc/wrappers/convars.h"
#include "velloc/wrappers/tessaril.h"

namespace {

using namespace std::string_literals;
using velloc::testing::CapturedLog;

// Registers variables and commands through an engine record and checks the object the console ends
// up holding, the result or exception the caller gets, and the log lines written on the way. A
// global environment installs the capturing log sink before the first case runs. The cases then
// fill the create-object and engine slots, leave one empty, or null an entry in a copied record to
// reach a failure path. How far a failing registration got can be told from its error and from
// whether its "Registering" line was logged.
class CapturingSink : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(velloc::tslog::install_log_sink(CapturedLog::log_message(), 1)); }
};
// Built during static initialisation, so it is in place before the tests start. GoogleTest takes
// ownership of the environment, which is why nothing here deletes it.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new CapturingSink);

fakes::Console& console() { return fakes::Console::instance(); }

// A case that needs a damaged record passes its own altered copy; the others get the console's.
// The ASSERT macros return only from this helper, so a failure here does not stop the calling
// case.
void fill_host_and_engine(const velloc::EngineFunctions& engine = console().engine_functions()) {
  ASSERT_TRUE(velloc::CREATE_OBJECT_FUNC.fill(fakes::Console::create_object()));
  ASSERT_TRUE(velloc::ENGINE_FUNCTIONS.fill(engine));
}

// Reads the slot, so it is for cases that have filled it. Those that leave it empty call the
// console's record directly, under the name `lent`.
const velloc::EngineFunctions& engine() { return velloc::ENGINE_FUNCTIONS.wait(); }

// Does nothing: the cases only compare its address with the one stored in the registered object.
void PLATFORM_MSABI ignore_change(void*, const char*, float) noexcept {}
void PLATFORM_MSABI ignore_command(const velloc::EngineCommandArgs*) noexcept {}

TEST(ConVarRegistration, ReachesTheEngineWithEveryField) {
  fill_host_and_engine();
  const auto handle = velloc::ConVarHandle::create();
  ASSERT_TRUE(handle);
  const auto* object = static_cast<const fakes::ConVarObject*>(handle->object());
  // Checked before registration, because creating the handle is already enough to set both vtables
  // and prepare the engine area.
  EXPECT_EQ(object->vtable, engine().convar_vtable);
  EXPECT_EQ(object->vtable_2, engine().convar_vtable_2);
  EXPECT_EQ(object->engine_area.prepared, fakes::convar_area_prepared);
  EXPECT_EQ(object->engine_area.first, 0);
  EXPECT_EQ(object->engine_area.second, 0);

  const auto result = handle->register_with_engine({.name = "sim_level",
                                                    .default_value = "5",
                                                    .flags = 4,
                                                    .help_string = "a level",
                                                    .use_min = true,
                                                    .min_value = -1.5f,
                                                    .use_max = true,
                                                    .max_value = 10.0f,
                                                    .change_callback = &ignore_change});
  ASSERT_TRUE(result);
  // The same address, so registration works on the created object in place and does not make a
  // second one.
  ASSERT_EQ(console().find_convar("sim_level"), object);
  EXPECT_STREQ(object->name, "sim_level");
  EXPECT_STREQ(object->default_value, "5");
  EXPECT_EQ(object->flags, 4);
  EXPECT_STREQ(object->help, "a level");
  EXPECT_TRUE(object->use_min);
  // -1.5 and 10 are exact as floats, so plain equality is enough.
  EXPECT_EQ(object->min_value, -1.5f);
  EXPECT_TRUE(object->use_max);
  EXPECT_EQ(object->max_value, 10.0f);
  EXPECT_EQ(object->change_callback, &ignore_change);
  EXPECT_EQ(handle->get_string(), "5");
  EXPECT_EQ(handle->get_int(), 5);

  const auto records = CapturedLog::records();
  // One record for both steps: creating the handle logs nothing, registering it logs one line.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "Registering ConVar sim_level");
  EXPECT_EQ(records[0].level, 2);
  EXPECT_EQ(records[0].module_path, "velloc::wrappers::convars");
  EXPECT_EQ(records[0].file, "src\\wrappers\\convars");
}

TEST(ConVarRegistration, TextsLoseTheirNulsAndHelpTextsFollowTheirRules) {
  fill_host_and_engine();
  // The 14 bytes are 13 of text and the NUL written at the end. Static storage matters, since the
  // object ends up pointing at this very text.
  static constexpr std::string_view kept_help{"kept as it is\0", 14};
  // The s suffix keeps the embedded NULs, which a conversion from a plain literal would stop at.
  ASSERT_TRUE(engine().register_convar("sim_\0a"s, "de\0fault"s, 0, "he\0lp"s));
  ASSERT_TRUE(engine().register_convar("sim_b", "", 0, ""));
  ASSERT_TRUE(engine().register_convar("sim_c", "1", 0, kept_help));
  // Two NULs are not an empty name when the name is checked, so this passes and becomes "" once
  // the NULs are removed. A name that is empty from the start is a fatal failure instead.
  ASSERT_TRUE(engine().register_convar("\0\0"s, "0", 0, "only NULs"));

  const fakes::ConVarObject* a = console().find_convar("sim_a");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->default_value, "default");
  EXPECT_STREQ(a->help, "help");
  // The one-step registration takes no bounds or callback, so these fields stay false, zero and
  // null.
  EXPECT_FALSE(a->use_min);
  EXPECT_FALSE(a->use_max);
  EXPECT_EQ(a->min_value, 0.0f);
  EXPECT_EQ(a->max_value, 0.0f);
  EXPECT_EQ(a->change_callback, nullptr);

  const fakes::ConVarObject* b = console().find_convar("sim_b");
  ASSERT_NE(b, nullptr);
  // An empty help text arrives as a pointer to an empty string, not as null.
  ASSERT_NE(b->help, nullptr);
  EXPECT_STREQ(b->help, "");
  EXPECT_STREQ(b->default_value, "");

  const fakes::ConVarObject* c = console().find_convar("sim_c");
  ASSERT_NE(c, nullptr);
  // Compares pointers, not text: a help text whose only NUL is its last byte is handed on without
  // a copy.
  EXPECT_EQ(c->help, kept_help.data());

  const fakes::ConVarObject* only_nuls = console().find_convar("");
  ASSERT_NE(only_nuls, nullptr);
  EXPECT_STREQ(only_nuls->name, "");

  // The host cannot take a message holding NULs; the sink sends its fallback.
  EXPECT_EQ(CapturedLog::messages(),
            (std::vector<std::string>{std::string(velloc::tslog::c_string_fallback), "Registering ConVar sim_b",
                                      "Registering ConVar sim_c", std::string(velloc::tslog::c_string_fallback)}));
}

TEST(ConVarRegistration, AnEmptyNameIsAFatalFailureAfterTheLogLine) {
  fill_host_and_engine();
  EXPECT_THROW((void)engine().register_convar("", "1", 0, "help"), velloc::FatalFailure);
  const auto messages = CapturedLog::messages();
  // The registration line comes first, and the failure adds five more; only the start of the one
  // at index 4 is compared.
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], "Registering ConVar ");
  EXPECT_TRUE(messages[4].starts_with("panicked at 'assertion failed: !register_info.name.is_empty()', "))
      << messages[4];
  EXPECT_EQ(console().find_convar(""), nullptr);
}

TEST(ConVarRegistration, BeforeTheEngineRecordIsStoredNothingIsCreatedOrLogged) {
  ASSERT_TRUE(velloc::CREATE_OBJECT_FUNC.fill(fakes::Console::create_object()));
  // The engine slot stays empty on purpose. This record is complete, yet its register_convar still
  // fails below, because creating the variable depends on the slot and not on the record it is
  // called on.
  const velloc::EngineFunctions& lent = console().engine_functions();

  EXPECT_FALSE(velloc::ConVarHandle::create());
  const auto one_step = lent.register_convar("sim_level", "5", 0, "");
  ASSERT_FALSE(one_step);
  EXPECT_EQ(one_step.error(), velloc::RegisterError::NoneResult);

  // A local object stands behind the handle because create() cannot supply one here. That isolates
  // the second step, whose error is NoneFunction, where the one-step call stops at creation with
  // NoneResult.
  fakes::ConVarObject object{};
  const auto on_handle = velloc::ConVarHandle(&object).register_with_engine(
      {.name = "sim_level", .default_value = "5", .flags = 0, .help_string = ""});
  ASSERT_FALSE(on_handle);
  EXPECT_EQ(on_handle.error(), velloc::RegisterError::NoneFunction);

  EXPECT_TRUE(CapturedLog::records().empty());
  EXPECT_EQ(console().find_convar("sim_level"), nullptr);
}

// A host that has no storage to give: the function exists, but each call returns null.
void* PLATFORM_MSABI create_nothing(std::int32_t) noexcept { return nullptr; }

TEST(ConVarRegistration, WithoutHostStorageTheOneStepRegistrationHasNoResult) {
  ASSERT_TRUE(velloc::CREATE_OBJECT_FUNC.fill(&create_nothing));
  ASSERT_TRUE(velloc::ENGINE_FUNCTIONS.fill(console().engine_functions()));
  const auto result = engine().register_convar("sim_level", "5", 0, "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), velloc::RegisterError::NoneResult);
  EXPECT_TRUE(CapturedLog::records().empty());
}

TEST(ConVarRegistration, ANullCreateObjectFailsBothKindsOfRegistration) {
  // Filling with null succeeds, so a null function counts as a stored value and the registrations
  // have to cope with it themselves.
  ASSERT_TRUE(velloc::CREATE_OBJECT_FUNC.fill(nullptr));
  ASSERT_TRUE(velloc::ENGINE_FUNCTIONS.fill(console().engine_functions()));
  EXPECT_FALSE(velloc::ConVarHandle::create());
  const auto convar = engine().register_convar("sim_level", "5", 0, "");
  ASSERT_FALSE(convar);
  EXPECT_EQ(convar.error(), velloc::RegisterError::NoneResult);
  const auto command = engine().register_concommand("sim_echo", &ignore_command, "", 0);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), velloc::RegisterError::NoneFunction);
  // Only the command has logged. A variable's registration stops at creating the object, before
  // its line is written, while a command's line is written before the storage is asked for.
  EXPECT_EQ(CapturedLog::messages(), std::vector<std::string>{"Registering ConCommand sim_echo"});
}

TEST(ConVarRegistration, ANullConvarRegisterIsNoneFunctionAfterTheLogLine) {
  // A copy, so that the console's own record keeps its entry.
  velloc::EngineFunctions without_register = console().engine_functions();
  without_register.convar_register = nullptr;
  fill_host_and_engine(without_register);
  // Creation still works here, so the line is logged and the failure comes from the missing
  // register function: NoneFunction, not NoneResult.
  const auto result = engine().register_convar("sim_level", "5", 0, "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), velloc::RegisterError::NoneFunction);
  EXPECT_EQ(CapturedLog::messages(), std::vector<std::string>{"Registering ConVar sim_level"});
}

TEST(ConVarRegistration, ANullConvarMallocIsNeverCalled) {
  velloc::EngineFunctions without_malloc = console().engine_functions();
  without_malloc.convar_malloc = nullptr;
  fill_host_and_engine(without_malloc);
  // The missing entry is noticed while the handle is being created, so the one-step call below
  // gives NoneResult, as it does when the host has no storage.
  EXPECT_FALSE(velloc::ConVarHandle::create());
  const auto result = engine().register_convar("sim_level", "5", 0, "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), velloc::RegisterError::NoneResult);
}

TEST(ConVarHandle, GetStringOfARegisteredVariableFollowsItsValueAndFlags) {
  fill_host_and_engine();
  const auto shown = velloc::ConVarHandle::create();
  const auto hidden = velloc::ConVarHandle::create();
  ASSERT_TRUE(shown && hidden);
  ASSERT_TRUE(
      shown->register_with_engine({.name = "sim_shown", .default_value = "BOT", .flags = 4, .help_string = ""}));
  // The flags differ from the other variable's only by 0x1000, and with that bit set get_string
  // gives nothing, although the variable is registered and has a value.
  ASSERT_TRUE(hidden->register_with_engine(
      {.name = "sim_hidden", .default_value = "secret", .flags = 0x1004, .help_string = ""}));
  EXPECT_EQ(shown->get_string(), "BOT");
  EXPECT_EQ(hidden->get_string(), std::nullopt);

  // The literal is split because B is a hexadecimal digit: written in one piece, the escape would
  // run on into BOT. The expected text below is split for the same reason.
  console().execute(
      "sim_shown \xFF"
      "BOT\xC0");
  // Each of the two invalid bytes is replaced by U+FFFD when the value is read, and the valid text
  // between them is kept.
  EXPECT_EQ(shown->get_string(),
            "\xEF\xBF\xBD"
            "BOT\xEF\xBF\xBD");
}

TEST(ConCommandRegistration, ReachesTheEngineWithEveryArgument) {
  // Only this slot is filled. A command is registered through the record it is called on, so the
  // engine slot is not needed, unlike for a variable.
  ASSERT_TRUE(velloc::CREATE_OBJECT_FUNC.fill(fakes::Console::create_object()));
  const velloc::EngineFunctions& lent = console().engine_functions();
  ASSERT_TRUE(lent.register_concommand("sim_echo", &ignore_command, "echoes", 7));
  ASSERT_TRUE(lent.register_concommand("sim_\0nul"s, &ignore_command, "he\0lp\0"s, 0));
  // An empty name is accepted for a command, where a variable's would be fatal, and the flags of
  // -1 pass through unchanged.
  ASSERT_TRUE(lent.register_concommand("", &ignore_command, "", -1));

  const fakes::ConCommandObject* echo = console().find_concommand("sim_echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_STREQ(echo->name, "sim_echo");
  EXPECT_EQ(echo->callback, &ignore_command);
  EXPECT_STREQ(echo->help, "echoes");
  EXPECT_EQ(echo->flags, 7);
  EXPECT_EQ(echo->reserved, nullptr);

  const fakes::ConCommandObject* nul = console().find_concommand("sim_nul");
  ASSERT_NE(nul, nullptr);
  EXPECT_STREQ(nul->help, "help");

  const fakes::ConCommandObject* unnamed = console().find_concommand("");
  ASSERT_NE(unnamed, nullptr);
  ASSERT_NE(unnamed->help, nullptr);
  EXPECT_STREQ(unnamed->help, "");
  EXPECT_EQ(unnamed->flags, -1);

  const auto records = CapturedLog::records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].message, "Registering ConCommand sim_echo");
  EXPECT_EQ(records[0].module_path, "velloc::wrappers::engine");
  EXPECT_EQ(records[0].file, "src\\wrappers\\engine");
  EXPECT_EQ(records[2].message, "Registering ConCommand ");
}

TEST(ConCommandRegistration, ANullConstructorIsAFatalFailure) {
  ASSERT_TRUE(velloc::CREATE_OBJECT_FUNC.fill(fakes::Console::create_object()));
  velloc::EngineFunctions without_constructor = console().engine_functions();
  without_constructor.concommand_constructor = nullptr;
  // A missing constructor throws, while a missing convar_register only returns an error. The log
  // line is written before the throw, and no command is left registered.
  EXPECT_THROW((void)without_constructor.register_concommand("sim_echo", &ignore_command, "", 0), velloc::FatalFailure);
  const auto messages = CapturedLog::messages();
  ASSERT_EQ(messages.size(), 6u);
  EXPECT_EQ(messages[0], "Registering ConCommand sim_echo");
  EXPECT_TRUE(messages[4].starts_with("panicked at 'the engine data holds no concommand_constructor', "))
      << messages[4];
  EXPECT_EQ(console().find_concommand("sim_echo"), nullptr);
}

}  // namespace
