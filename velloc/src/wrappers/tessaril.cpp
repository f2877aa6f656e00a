/*
 * Converts the host's integer into a ScriptContext, names contexts in two spellings, and decides
 * whether two of them are compatible.
 */
#include "velloc/wrappers/tessaril.h"

#include "velloc/fatal.h"

namespace velloc {

// Only 0, 1 and 2 are accepted, so UiClient never comes from the host; any other number goes to
// fail().
ScriptContext script_context_from_host(std::int32_t value) {
  switch (value) {
    case 0: return ScriptContext::Server;
    case 1: return ScriptContext::Client;
    case 2: return ScriptContext::Ui;
    default: fail("internal error: entered unreachable code");
  }
}

std::string_view debug_text(ScriptContext context) noexcept {
  switch (context) {
    case ScriptContext::Server: return "Server";
    case ScriptContext::Client: return "Client";
    case ScriptContext::Ui: return "Ui";
    case ScriptContext::UiClient: return "UiClient";
  }
  // Reached by a value that no case names: it gets a generic text instead of a failure.
  return "ScriptContext";
}

std::string_view display_text(ScriptContext context) noexcept {
  switch (context) {
    case ScriptContext::Server: return "SERVER";
    case ScriptContext::Client: return "CLIENT";
    case ScriptContext::Ui: return "UI";
    case ScriptContext::UiClient: return "UICLIENT";
  }
  return "SCRIPTCONTEXT";
}

// Symmetric but not transitive: UiClient matches both Client and Ui, yet Client and Ui do not
// match each other. Server matches only itself.
bool contexts_match(ScriptContext a, ScriptContext b) noexcept {
  if (a == b) return true;
  const auto is_client_side = [](ScriptContext c) { return c == ScriptContext::Client || c == ScriptContext::Ui; };
  return (a == ScriptContext::UiClient && is_client_side(b)) || (b == ScriptContext::UiClient && is_client_side(a));
}

}  // namespace velloc
