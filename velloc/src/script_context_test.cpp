/*
 * Tables of cases for the script context helpers and for the code derived from a return type. They
 * fix the host's numbers for contexts, the two spellings of each name, which contexts match, and
 * how a type text is cut down to its leading word.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "velloc/sq_register.h"
#include "velloc/wrappers/tessaril.h"

namespace {

using velloc::ScriptContext;

TEST(ScriptContext, TextsAndHostValues) {
  // UiClient has no host number: it marks functions meant for both client-side VMs.
  EXPECT_EQ(velloc::script_context_from_host(0), ScriptContext::Server);
  EXPECT_EQ(velloc::script_context_from_host(1), ScriptContext::Client);
  EXPECT_EQ(velloc::script_context_from_host(2), ScriptContext::Ui);
  const std::tuple<ScriptContext, const char*, const char*> texts[] = {
      {ScriptContext::Server, "Server", "SERVER"},
      {ScriptContext::Client, "Client", "CLIENT"},
      {ScriptContext::Ui, "Ui", "UI"},
      {ScriptContext::UiClient, "UiClient", "UICLIENT"},
  };
  for (const auto& [context, debug, display] : texts) {
    EXPECT_EQ(velloc::debug_text(context), debug);
    EXPECT_EQ(velloc::display_text(context), display);
  }
}

TEST(ScriptContext, UiClientMatchesBothClientSides) {
  using enum ScriptContext;
  const std::tuple<ScriptContext, ScriptContext, bool> cases[] = {
      {UiClient, Client, true}, {UiClient, Ui, true},   {UiClient, UiClient, true}, {UiClient, Server, false},
      {Client, Ui, false},      {Server, Server, true}, {Server, Client, false},    {Ui, Ui, true},
  };
  for (const auto& [a, b, match] : cases) {
    EXPECT_EQ(velloc::contexts_match(a, b), match) << velloc::debug_text(a) << " vs " << velloc::debug_text(b);
    // Matching must not depend on the argument order, so each pair is also tried swapped.
    EXPECT_EQ(velloc::contexts_match(b, a), match);
  }
}

TEST(ReturnTypeCode, LeadingWordBeforeTheFirstAngleBracket) {
  // The lookup is exact and case-sensitive: "Array" and "integer" get the default 32.
  // "table<string, int>" is cut to "table" and gives 38, while "<int>" is cut to an empty word and
  // gives 32.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"bool", 6},
      {"float", 1},
      {"vector", 3},
      {"int", 5},
      {"entity", 13},
      {"string", 33},
      {"array", 37},
      {"array<entity>", 37},
      {"asset", 40},
      {"table", 38},
      {"table<string, int>", 38},
      {"void", 32},
      {"var", 32},
      {"Array", 32},
      {"", 32},
      {"integer", 32},
      {"<int>", 32},
  };
  for (const auto& [text, code] : cases) EXPECT_EQ(velloc::return_type_code(text), code) << '"' << text << '"';
}

}  // namespace
